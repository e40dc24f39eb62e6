#include "app/station/linux_station_events.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/hid_platform.h"

namespace torv {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

LinuxStationEvents::~LinuxStationEvents() {
  if (m_signalFd >= 0) close(m_signalFd);
}

bool LinuxStationEvents::Start(std::string& error) {
  const sigset_t set = StopSignals();
  m_signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (m_signalFd < 0) {
    error = std::string("cannot listen for SIGINT/SIGTERM: ") + SystemErrorText(errno);
    return false;
  }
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
  if (ready <= 0) return;
  if ((fds[0].revents & POLLIN) != 0) m_monitor.Drain(changes);
  if ((fds[1].revents & POLLIN) != 0) {
    signalfd_siginfo info{};
    while (read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ++stops;
  }
}

}  // namespace torv
