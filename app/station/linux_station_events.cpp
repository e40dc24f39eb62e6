/*
 * Takes SIGINT, SIGTERM and SIGHUP as reads from a signalfd instead of through handlers.
 * LinuxStationEvents polls that descriptor next to udev's in its caller's thread;
 * StopSignalForwarder polls it in a thread of its own, next to an eventfd that tells the thread to
 * end. The signals must be blocked first, or their default action ends the process before a read
 * sees them. Reading a signal consumes it, so two readers in one process would split the signals
 * between them.
 */
#include "app/station/linux_station_events.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/hid_platform.h"

namespace torv {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

int OpenStopSignalFd(std::string& error) {
  const sigset_t set = StopSignals();
  // Non-blocking, because DrainStopSignals reads until nothing is left: a blocking descriptor
  // would hang its last read.
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) error = std::string("cannot listen for SIGINT/SIGTERM/SIGHUP: ") + SystemErrorText(errno);
  return fd;
}

// Reads every pending stop signal; returns how many there were.
int DrainStopSignals(int fd) {
  // Equal signals that arrive before a read merge into one, so two quick SIGINTs may count as 1.
  int count = 0;
  signalfd_siginfo info{};
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ++count;
  return count;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

LinuxStationEvents::~LinuxStationEvents() {
  if (m_signalFd >= 0) close(m_signalFd);
}

bool LinuxStationEvents::Start(std::string& error) {
  m_signalFd = OpenStopSignalFd(error);
  if (m_signalFd < 0) return false;
  if (!m_monitor.Start()) {
    error = "cannot listen to udev for devices coming and going";
    return false;
  }
  return true;
}

void LinuxStationEvents::Wait(std::chrono::milliseconds wall, std::vector<DeviceChange>& changes,
                              int& stops) {
  std::array<pollfd, 2> fds{pollfd{m_monitor.Fd(), POLLIN, 0}, pollfd{m_signalFd, POLLIN, 0}};
  const int ready = poll(fds.data(), fds.size(), static_cast<int>(wall.count()));
  // On a timeout (0) or a failed or interrupted wait, `changes` and `stops` stay as the caller
  // left them.
  if (ready <= 0) return;
  if ((fds[0].revents & POLLIN) != 0) m_monitor.Drain(changes);
  if ((fds[1].revents & POLLIN) != 0) stops += DrainStopSignals(m_signalFd);
}

StopSignalForwarder::~StopSignalForwarder() {
  if (m_thread.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd write of 8 bytes only fails when the counter would overflow: not with one word.
    [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof one);
    // Joined before the descriptors are closed, since Run polls both until it returns.
    m_thread.join();
  }
  if (m_signalFd >= 0) close(m_signalFd);
  if (m_wakeFd >= 0) close(m_wakeFd);
}

bool StopSignalForwarder::Start(std::function<void()> onStop, std::string& error) {
  m_onStop = std::move(onStop);
  m_signalFd = OpenStopSignalFd(error);
  if (m_signalFd < 0) return false;
  m_wakeFd = eventfd(0, EFD_CLOEXEC);
  if (m_wakeFd < 0) {
    error = std::string("cannot make an eventfd: ") + SystemErrorText(errno);
    return false;
  }
  // Started last, since Run reads m_onStop and both descriptors without a lock.
  m_thread = std::thread([this] { Run(); });
  return true;
}

void StopSignalForwarder::Run() {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{m_signalFd, POLLIN, 0}, pollfd{m_wakeFd, POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake goes first: when both are ready, the thread ends and the pending stops are not
    // passed on.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      for (int count = DrainStopSignals(m_signalFd); count > 0; --count) m_onStop();
    }
  }
}

}  // namespace torv
