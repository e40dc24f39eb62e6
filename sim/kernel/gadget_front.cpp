/*
 * Runs the emulated device behind a USB gadget, with one thread that sleeps in poll and otherwise
 * works under m_mutex. Each round of that thread hands waiting output reports to the device model,
 * writes the answers that are due and carries out due plug changes. Callers on other threads
 * change the same state under the same lock, then write to an eventfd so that the thread works out
 * its poll set and time-out afresh. Start has to succeed before Plug or Unplug does anything, and
 * Stop undoes it: unbind, join the thread, close the descriptors, remove the gadget.
 */
#include "sim/kernel/gadget_front.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "sim/kernel/uhid_front.h"

namespace torv::sim {

namespace {

// A flood of output reports must not keep the thread from sending answers that are due.
constexpr int kMaxReportsPerWake = 64;
// devtmpfs may lag the bind a little in making /dev/hidgN.
constexpr int kNodeWaitSteps = 200;
constexpr auto kNodeWaitStep = std::chrono::milliseconds(5);

}  // namespace

GadgetFront::GadgetFront(EmulatedDevice& device, Setup setup) : m_device(device), m_setup(std::move(setup)) {}

GadgetFront::~GadgetFront() { Stop(); }

std::uint64_t GadgetFront::NowMs() const {
  const auto elapsed = std::chrono::steady_clock::now() - m_origin;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool GadgetFront::Start(bool plugNow) {
  {
    const std::lock_guard lock(m_mutex);
    if (m_started) return false;
    const DeviceOptions& options = m_device.Options();
    UsbGadget::Config config;
    config.name = m_setup.gadgetName;
    config.udc = m_setup.udc;
    config.serial = m_setup.serial;
    const UsbIds ids = IdsOf(options.identity);
    config.vendorId = ids.vendorId;
    config.productId = ids.productId;
    // The configured lengths count the report ID byte, which is not on the USB wire: a length of
    // 65 becomes 64 here.
    const auto input = static_cast<std::uint16_t>(options.inputLength - 1);
    const auto output = static_cast<std::uint16_t>(options.outputLength - 1);
    config.reportLength = std::max(input, output);
    config.reportDescriptor = VendorReportDescriptor(input, output);
    if (!m_gadget.Create(config)) {
      m_error = m_gadget.Error();
      return false;
    }
    // Non-blocking, so that neither Wake nor the drain in Run can hang on it.
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0 || (plugNow && !BindLocked(options.identity))) {
      // Undo whatever was reached. Both descriptors go back to -1 and the gadget is removed, so
      // Start can be tried again.
      if (m_wakeFd >= 0) close(m_wakeFd);
      m_wakeFd = -1;
      if (m_hidgFd >= 0) close(m_hidgFd);
      m_hidgFd = -1;
      m_gadget.Remove();
      return false;
    }
    if (plugNow) m_device.OnPlugged(options.identity, NowMs());
    m_started = true;
    m_stopping = false;
  }
  m_thread = std::thread(&GadgetFront::Run, this);
  return true;
}

// The lock is let go before the join, because Run takes it twice in each round and could not reach
// its m_stopping check otherwise. The descriptors are closed after the join, when nothing polls
// them any more.
void GadgetFront::Stop() {
  {
    const std::lock_guard lock(m_mutex);
    if (!m_started) return;
    if (m_gadget.IsBound()) {
      const std::uint64_t leftAt = NowMs();  // the host may see the disconnect before the unbind returns
      UnbindLocked();
      m_device.OnUnplugged(leftAt);
    }
    m_stopping = true;
  }
  Wake();
  if (m_thread.joinable()) m_thread.join();
  const std::lock_guard lock(m_mutex);
  if (m_hidgFd >= 0) close(m_hidgFd);
  if (m_wakeFd >= 0) close(m_wakeFd);
  m_hidgFd = m_wakeFd = -1;
  m_gadget.Remove();
  // Plug changes still scheduled belong to this run and must not fire after another Start.
  m_plugs.Clear();
  m_started = false;
}

// The thread may be asleep in a poll that leaves hidg out, as it does while unbound. Without the
// wake-up it would not notice output reports on the new connection.
bool GadgetFront::Plug(std::optional<Identity> identity) {
  bool done = false;
  {
    const std::lock_guard lock(m_mutex);
    if (!m_started || m_gadget.IsBound()) return false;
    const Identity target = identity.value_or(m_device.CurrentIdentity());
    done = BindLocked(target);
    if (done) m_device.OnPlugged(target, NowMs());
  }
  Wake();
  return done;
}

bool GadgetFront::Unplug() {
  bool done = false;
  {
    const std::lock_guard lock(m_mutex);
    if (!m_started || !m_gadget.IsBound()) return false;
    // What the host wrote before the device left still reached it.
    ReadOutputsLocked();
    const std::uint64_t leftAt = NowMs();
    done = UnbindLocked();
    m_device.OnUnplugged(leftAt);
  }
  Wake();
  return done;
}

bool GadgetFront::IsPlugged() {
  const std::lock_guard lock(m_mutex);
  return m_gadget.IsBound();
}

// Either value also disarms a condition set by StopReadingAfter.
void GadgetFront::SetReading(bool reading) {
  {
    const std::lock_guard lock(m_mutex);
    m_reading = reading;
    m_stopAfter = nullptr;
  }
  Wake();
}

// Needs no wake-up: the condition is looked at only when a report is read. It does not turn
// reading on by itself.
void GadgetFront::StopReadingAfter(std::function<bool(const Command&)> last) {
  const std::lock_guard lock(m_mutex);
  m_stopAfter = std::move(last);
}

GadgetFront::Counters GadgetFront::GetCounters() {
  const std::lock_guard lock(m_mutex);
  return m_counters;
}

std::string GadgetFront::Error() {
  const std::lock_guard lock(m_mutex);
  return m_error;
}

// Callers have left their lock scope by now, so the woken thread can take m_mutex at once.
void GadgetFront::Wake() {
  if (m_wakeFd < 0) return;
  const std::uint64_t one = 1;
  // The counter only has to become readable; a full counter is readable already.
  if (write(m_wakeFd, &one, sizeof one) < 0) return;
}

// The IDs are set before the bind, as the host reads them when the device connects. The caller
// tells the model with OnPlugged, and only on success. The first bind can hold the lock for about
// a second while it waits for the node: 200 steps of 5 ms.
bool GadgetFront::BindLocked(Identity identity) {
  const UsbIds ids = IdsOf(identity);
  if (!m_gadget.SetIds(ids.vendorId, ids.productId) || !m_gadget.Bind()) {
    m_error = m_gadget.Error();
    return false;
  }
  ++m_counters.binds;
  if (m_hidgFd < 0) {
    // The node appears with the first bind; the descriptor then serves every later bind too.
    for (int step = 0; step < kNodeWaitSteps && m_hidgFd < 0; ++step) {
      m_hidgFd = open(m_gadget.HidgPath().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (m_hidgFd < 0) std::this_thread::sleep_for(kNodeWaitStep);
    }
    if (m_hidgFd < 0) {
      m_error = "cannot open " + m_gadget.HidgPath();
      m_gadget.Unbind();
      return false;
    }
  }
  // Nothing from before this connect may reach the device: it has just been powered up.
  std::array<std::uint8_t, kMaxReportLength> stale{};
  while (read(m_hidgFd, stale.data(), stale.size()) > 0) ++m_counters.staleOutputsDropped;
  return true;
}

bool GadgetFront::UnbindLocked() {
  const bool done = m_gadget.Unbind();
  ++m_counters.unbinds;
  // An answer taken from the model for the connection that just ended must not go out on the next
  // one.
  m_unsent.reset();
  return done;
}

// Reading m_reading in the loop condition ends the batch right after the report that met the stop
// condition. Reports beyond the batch limit stay in the kernel, and the next poll returns at once
// for them.
void GadgetFront::ReadOutputsLocked() {
  if (!m_gadget.IsBound() || m_hidgFd < 0) return;
  std::array<std::uint8_t, kMaxReportLength> report{};
  for (int i = 0; i < kMaxReportsPerWake && m_reading; ++i) {
    const ssize_t got = read(m_hidgFd, report.data(), report.size());
    if (got <= 0) return;  // EAGAIN: nothing waiting
    const auto length = static_cast<std::size_t>(got);
    ++m_counters.outputSizes[length];
    m_device.HandleOutputReport(report.data(), length, NowMs());
    Command command;
    // Checked after the device has handled the report, so the last command still takes effect. A
    // report that does not decode cannot meet the condition.
    if (m_stopAfter && Command::Decode(report.data(), length, m_device.Options().outputLength, command) &&
        m_stopAfter(command)) {
      m_reading = false;
      m_stopAfter = nullptr;
    }
  }
}

// A report leaves the model once and is parked in m_unsent until hidg takes or refuses it. The
// next one is not popped before that, which keeps the answers in order when the endpoint is full.
void GadgetFront::SendInputsLocked() {
  if (!m_gadget.IsBound() || m_hidgFd < 0) return;
  for (;;) {
    const std::uint64_t now = NowMs();
    if (!m_unsent) {
      InputReport report;
      if (!m_device.PopInput(now, report)) return;
      m_unsent = report;
    }
    const std::size_t length = std::min<std::size_t>(m_unsent->length, m_unsent->data.size());
    const ssize_t written = write(m_hidgFd, m_unsent->data.data(), length);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      ++m_counters.inputsWaited;  // the endpoint still holds the last one; POLLOUT says when not
      return;
    }
    if (written == static_cast<ssize_t>(length)) {
      ++m_counters.inputsSent;
    } else {
      ++m_counters.inputsLost;  // ESHUTDOWN: not configured by the host (yet)
    }
    // Reached for sent and for refused reports alike. A refused one is not retried, as it would
    // hold up the answers behind it.
    m_unsent.reset();
  }
}

// Each plug change can make the device ask for another, so the requests are collected again after
// every step. A request that no longer fits, such as an arrival while bound, is popped and
// dropped.
void GadgetFront::ProcessDueLocked() {
  m_plugs.TakeFrom(m_device);
  for (;;) {
    // Answers first: one sent just before the device leaves still goes out.
    SendInputsLocked();
    const std::optional<PlugRequest> due = m_plugs.PopDue(NowMs());
    if (!due) return;
    const PlugRequest& plug = *due;
    if (plug.arrive && !m_gadget.IsBound()) {
      if (BindLocked(plug.identity)) m_device.OnPlugged(plug.identity, NowMs());
    } else if (!plug.arrive && m_gadget.IsBound()) {
      const std::uint64_t leftAt = NowMs();  // the host may see the disconnect before the unbind returns
      UnbindLocked();
      m_device.OnUnplugged(leftAt);
    }
    m_plugs.TakeFrom(m_device);
  }
}

// Gives a poll time-out: -1 to sleep until woken, 0 when something is due already. With the next
// event at 1500 and now at 1200 it gives 300. The cap of 60000 keeps the value inside an int; a
// longer wait just takes several rounds.
int GadgetFront::MsUntilNextLocked() {
  m_plugs.TakeFrom(m_device);
  std::optional<std::uint64_t> next = m_plugs.NextAtMs();
  std::uint64_t ready = 0;
  // An answer hidg has not taken yet is waited for with POLLOUT, not with a time-out.
  if (m_gadget.IsBound() && !m_unsent && m_device.NextInputReadyMs(ready) && (!next || ready < *next)) {
    next = ready;
  }
  if (!next) return -1;
  const std::uint64_t now = NowMs();
  if (*next <= now) return 0;
  return static_cast<int>(std::min<std::uint64_t>(*next - now, 60000));
}

void GadgetFront::Run() {
  for (;;) {
    int timeoutMs = -1;
    short events = 0;
    int hidg = -1;
    {
      const std::lock_guard lock(m_mutex);
      if (m_stopping) return;
      timeoutMs = MsUntilNextLocked();
      if (m_gadget.IsBound() && m_hidgFd >= 0) {
        if (m_reading) events |= POLLIN;
        if (m_unsent) events |= POLLOUT;
      }
      // poll skips a negative descriptor. With events 0 it would still report an error or hang-up
      // on hidg, and the loop would spin. The copy is made under the lock because a Plug on
      // another thread may open the node meanwhile.
      hidg = events != 0 ? m_hidgFd : -1;
    }
    std::array<pollfd, 2> fds{{{hidg, events, 0}, {m_wakeFd, POLLIN, 0}}};
    const int ready = poll(fds.data(), fds.size(), timeoutMs);
    // An interrupted poll goes on as a normal round, which does no harm since reads and writes
    // here do not block.
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      // The read sets the counter back to zero; left readable, it would make every later poll
      // return at once.
      if (read(m_wakeFd, &count, sizeof count) < 0) count = 0;  // drained by another waiter
    }
    const std::lock_guard lock(m_mutex);
    // Checked again because Stop may have run while this thread was in poll.
    if (m_stopping) return;
    ReadOutputsLocked();
    ProcessDueLocked();
  }
}

}  // namespace torv::sim
