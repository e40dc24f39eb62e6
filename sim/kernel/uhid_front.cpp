/*
 * Presents the emulated device to the kernel as a HID device through /dev/uhid, where every
 * exchange is an event struct read from or written to one descriptor. A thread polls that
 * descriptor and an eventfd; output events go to the device model, and answers and plug changes
 * come back from it by time. The flag created_ says whether a device exists in the kernel at the
 * moment, and creating or destroying it stands for plugging and unplugging. State is shared under
 * mutex_, and callers that change it wake the thread so that it reckons its time-out again.
 */
#include "sim/kernel/uhid_front.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace torv::sim {

namespace {

constexpr std::size_t kTypeSize = sizeof(std::uint32_t);
// Where the payload union starts, after the type word. Events are built and read as raw bytes from
// here, so that short ones need not fill a whole uhid_event.
constexpr std::size_t kPayload = offsetof(uhid_event, u);
// A flood of events must not keep the thread from sending answers that are due.
constexpr int kMaxEventsPerWake = 64;
constexpr const char* kUhidPath = "/dev/uhid";
constexpr std::uint32_t kDeviceVersion = 0x0100;

// Copying avoids a misaligned access, since fields in these packed events can lie at any offset.
// The caller must have checked that the bytes are there.
template <typename T>
T Load(const std::uint8_t* bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// Byte by byte: g++ 12 at -O3 reports a bogus -Warray-bounds for vector::insert of a short list.
void Append(std::vector<std::uint8_t>& d, std::initializer_list<std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) d.push_back(b);
}

// Report count as a HID short item, whose prefix tells how many data bytes follow, low byte first.
// A count of 64 gives 95 40; 300 does not fit in one byte and gives 96 2C 01.
void AppendCount(std::vector<std::uint8_t>& d, std::uint16_t count) {
  if (count <= 0xFF) {
    Append(d, {0x95, static_cast<std::uint8_t>(count)});
  } else {
    Append(d, {0x96, static_cast<std::uint8_t>(count & 0xFF), static_cast<std::uint8_t>(count >> 8)});
  }
}

}  // namespace

// A direction with 0 bytes is left out entirely. No report ID item is declared, so the counts are
// data bytes alone. With 64 bytes each way the result is 27 bytes: 14 to open, 6 for each
// direction and 1 to close.
std::vector<std::uint8_t> VendorReportDescriptor(std::uint16_t inputBytes, std::uint16_t outputBytes) {
  // The logical maximum takes two data bytes because HID reads these values as signed: a single FF
  // would mean -1.
  std::vector<std::uint8_t> d = {
      0x06, 0x00, 0xFF,  // usage page: vendor defined 0xFF00
      0x09, 0x01,        // usage 1
      0xA1, 0x01,        // collection: application
      0x15, 0x00,        //   logical minimum 0
      0x26, 0xFF, 0x00,  //   logical maximum 255
      0x75, 0x08,        //   report size: 8 bits
  };
  if (inputBytes > 0) {
    AppendCount(d, inputBytes);
    Append(d, {0x09, 0x01, 0x81, 0x02});  // usage 1, input (data, variable, absolute)
  }
  if (outputBytes > 0) {
    AppendCount(d, outputBytes);
    Append(d, {0x09, 0x01, 0x91, 0x02});  // usage 1, output (data, variable, absolute)
  }
  d.push_back(0xC0);  // end collection
  return d;
}

// The buffer has room for the largest event, so one read fetches any event whole.
UhidFront::UhidFront(EmulatedDevice& device, std::string name)
    : device_(device), name_(std::move(name)), eventBuffer_(sizeof(uhid_event)) {}

UhidFront::~UhidFront() { Stop(); }

// Counted from origin_ on the steady clock, so changes to the wall clock cannot disturb due times.
std::uint64_t UhidFront::NowMs() const {
  const auto elapsed = std::chrono::steady_clock::now() - origin_;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// An open uhidFd_ marks the front as started, so a second Start is refused. Each failure closes
// what was opened and sets it back to -1, which lets a later Start begin from nothing.
bool UhidFront::Start(bool plugNow) {
  {
    const std::lock_guard lock(mutex_);
    if (uhidFd_ >= 0) return false;
    // Reads happen with mutex_ held, so they must return when no event is waiting instead of
    // blocking everyone else.
    uhidFd_ = open(kUhidPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (uhidFd_ < 0) return false;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      close(uhidFd_);
      uhidFd_ = -1;
      return false;
    }
    stopping_ = false;
    if (plugNow) {
      const Identity identity = device_.Options().identity;
      if (!CreateLocked(identity)) {
        close(wakeFd_);
        close(uhidFd_);
        wakeFd_ = uhidFd_ = -1;
        return false;
      }
      device_.OnPlugged(identity, NowMs());
    }
  }
  thread_ = std::thread(&UhidFront::Run, this);
  return true;
}

// The device leaves first, while the descriptor is still open to carry the destroy event. The lock
// is released for the join because Run needs it to see stopping_. A call on a front that is not
// running returns at once.
void UhidFront::Stop() {
  {
    const std::lock_guard lock(mutex_);
    if (uhidFd_ < 0) return;
    if (created_) {
      DestroyLocked();
      device_.OnUnplugged(NowMs());
    }
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(mutex_);
  close(wakeFd_);
  close(uhidFd_);
  wakeFd_ = uhidFd_ = -1;
  // Otherwise a restart scheduled in this run could still fire after the next Start.
  plugs_.Clear();
}

// Without an identity the device returns under the one the model currently has. The thread is
// woken because its time-out was worked out without a device present.
bool UhidFront::Plug(std::optional<Identity> identity) {
  bool done = false;
  {
    const std::lock_guard lock(mutex_);
    if (uhidFd_ < 0 || created_) return false;
    const Identity target = identity.value_or(device_.CurrentIdentity());
    done = CreateLocked(target);
    if (done) device_.OnPlugged(target, NowMs());
  }
  Wake();
  return done;
}

bool UhidFront::Unplug() {
  bool done = false;
  {
    const std::lock_guard lock(mutex_);
    if (uhidFd_ < 0 || !created_) return false;
    // What the host wrote before the device left still reached it.
    for (int i = 0; i < kMaxEventsPerWake && ReadEventLocked(); ++i) {
    }
    done = DestroyLocked();
    device_.OnUnplugged(NowMs());
  }
  Wake();
  return done;
}

bool UhidFront::IsPlugged() {
  const std::lock_guard lock(mutex_);
  return created_;
}

UhidFront::Counters UhidFront::GetCounters() {
  const std::lock_guard lock(mutex_);
  return counters_;
}

void UhidFront::Wake() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);  // saturated still wakes
}

// An interrupted write is repeated. A short write counts as failure, since the kernel takes one
// whole event per write.
bool UhidFront::WriteEventLocked(const void* event, std::size_t length) {
  for (;;) {
    const ssize_t written = write(uhidFd_, event, length);
    if (written < 0 && errno == EINTR) continue;
    return written == static_cast<ssize_t>(length);
  }
}

// Does not tell the model; callers follow up with OnPlugged when this returns true. On failure
// created_ and the counter are unchanged.
bool UhidFront::CreateLocked(Identity identity) {
  const DeviceOptions& options = device_.Options();
  const auto descriptor = VendorReportDescriptor(static_cast<std::uint16_t>(options.inputLength - 1),
                                                 static_cast<std::uint16_t>(options.outputLength - 1));
  uhid_event event{};
  event.type = UHID_CREATE2;
  // One byte is kept back, and as the event starts zeroed, a name cut to fit still ends in a null.
  const std::size_t nameLength = std::min(name_.size(), sizeof event.u.create2.name - 1);
  std::memcpy(event.u.create2.name, name_.data(), nameLength);
  constexpr std::string_view kPhys = "torv-uhid";
  std::memcpy(event.u.create2.phys, kPhys.data(), kPhys.size());
  event.u.create2.rd_size = static_cast<std::uint16_t>(descriptor.size());
  event.u.create2.bus = BUS_USB;
  const UsbIds ids = IdsOf(identity);
  event.u.create2.vendor = ids.vendorId;
  event.u.create2.product = ids.productId;
  event.u.create2.version = kDeviceVersion;
  event.u.create2.country = 0;
  // The descriptor is at most 29 bytes, when both counts need two bytes, so it fits in rd_data
  // with ease.
  std::memcpy(event.u.create2.rd_data, descriptor.data(), descriptor.size());
  if (!WriteEventLocked(&event, sizeof event)) return false;
  created_ = true;
  ++counters_.creates;
  return true;
}

// The type word is enough, as this event has no payload. The device counts as gone even when the
// write fails, and the caller reports that to the model.
bool UhidFront::DestroyLocked() {
  const std::uint32_t type = UHID_DESTROY;
  const bool ok = WriteEventLocked(&type, sizeof type);
  created_ = false;
  ++counters_.destroys;
  return ok;
}

bool UhidFront::ReadEventLocked() {
  const ssize_t got = read(uhidFd_, eventBuffer_.data(), eventBuffer_.size());
  if (got <= 0) return false;  // EAGAIN: nothing waiting; anything else ends this round too
  HandleEventLocked(static_cast<std::size_t>(got));
  return true;
}

// Leaving the switch by break counts the event as malformed, while return means it was dealt with.
// Each case checks the length before it reads a field, because the buffer still holds bytes of
// earlier events beyond the current one.
void UhidFront::HandleEventLocked(std::size_t length) {
  const std::uint8_t* event = eventBuffer_.data();
  if (length < kTypeSize) {
    ++counters_.malformedEvents;
    return;
  }
  const auto type = Load<std::uint32_t>(event, 0);
  switch (type) {
    case UHID_START:
    case UHID_STOP:
    case UHID_OPEN:
    case UHID_CLOSE:
      return;  // the device runs whether or not anyone has it open
    case UHID_OUTPUT: {
      constexpr std::size_t kSizeAt = kPayload + offsetof(uhid_output_req, size);
      constexpr std::size_t kTypeAt = kPayload + offsetof(uhid_output_req, rtype);
      // rtype is the last field of the request, so this check covers data and size as well.
      if (length < kTypeAt + 1) break;
      if (event[kTypeAt] != UHID_OUTPUT_REPORT) {
        ++counters_.requestsRefused;  // a feature report through the output path: nothing here
        return;
      }
      // The size comes from the event, and the cap keeps it within the data array.
      const std::size_t size = std::min<std::size_t>(Load<std::uint16_t>(event, kSizeAt), UHID_DATA_MAX);
      // An output report queued before the destroy can still be read after it; a device that has
      // left must not act on it.
      if (!created_) {
        ++counters_.outputsWhileUnplugged;
        return;
      }
      ++counters_.outputSizes[size];
      device_.HandleOutputReport(event + kPayload + offsetof(uhid_output_req, data), size, NowMs());
      return;
    }
    case UHID_GET_REPORT:
      if (length < kPayload + sizeof(uhid_get_report_req)) break;
      RefuseRequestLocked(UHID_GET_REPORT_REPLY, Load<std::uint32_t>(event, kPayload));
      return;
    case UHID_SET_REPORT:
      // The report data itself is not required, because the request is refused without looking at
      // it.
      if (length < kPayload + offsetof(uhid_set_report_req, data)) break;
      RefuseRequestLocked(UHID_SET_REPORT_REPLY, Load<std::uint32_t>(event, kPayload));
      return;
    default:
      break;
  }
  ++counters_.malformedEvents;
}

// Used for both get and set requests, so neither kind reaches the model.
void UhidFront::RefuseRequestLocked(std::uint32_t type, std::uint32_t id) {
  // Both replies start with the request's id and an error code; the kernel waits for one or times
  // out after seconds, so an unanswered request would stall whoever asked.
  std::array<std::uint8_t, kPayload + sizeof(uhid_get_report_reply_req)> reply{};
  std::memcpy(reply.data(), &type, sizeof type);
  std::memcpy(reply.data() + kPayload, &id, sizeof id);
  const auto error = static_cast<std::uint16_t>(EIO);
  std::memcpy(reply.data() + kPayload + sizeof id, &error, sizeof error);
  const std::size_t length =
      type == UHID_GET_REPORT_REPLY ? kPayload + offsetof(uhid_get_report_reply_req, data)
                                    : kPayload + sizeof(uhid_set_report_reply_req);
  WriteEventLocked(reply.data(), length);
  ++counters_.requestsRefused;
}

// Handles reports and plug changes strictly by due time. With an unplug at 100 and now at 120, an
// answer ready at 100 is sent first; one ready at 110 finds the device gone and is not sent here.
// Looping until nothing is due lets one late wake-up catch up on several steps.
void UhidFront::ProcessDueLocked() {
  plugs_.TakeFrom(device_);
  for (;;) {
    const std::uint64_t now = NowMs();
    std::uint64_t ready = 0;
    const bool reportDue = created_ && device_.NextInputReadyMs(ready) && ready <= now;
    const std::optional<std::uint64_t> plugAt = plugs_.NextAtMs();
    const bool plugDue = plugAt && *plugAt <= now;
    // At equal times the report goes first: an answer sent just before the device leaves arrives.
    if (reportDue && (!plugDue || ready <= *plugAt)) {
      InputReport report;
      // The result needs no check: NextInputReadyMs has just said under the same lock that a
      // report is ready by now.
      device_.PopInput(now, report);
      std::array<std::uint8_t, kPayload + sizeof(std::uint16_t) + kMaxReportLength> input{};
      const std::uint32_t type = UHID_INPUT2;
      const auto size = static_cast<std::uint16_t>(std::min<std::size_t>(report.length, report.data.size()));
      std::memcpy(input.data(), &type, sizeof type);
      std::memcpy(input.data() + kPayload, &size, sizeof size);
      std::memcpy(input.data() + kPayload + sizeof size, report.data.data(), size);
      // Only the header and the used part of the data are written. A failed report is counted and
      // not tried again.
      if (WriteEventLocked(input.data(), kPayload + sizeof size + size)) {
        ++counters_.inputsSent;
      } else {
        ++counters_.inputsFailed;
      }
      continue;
    }
    const std::optional<PlugRequest> due = plugs_.PopDue(now);
    if (!due) return;
    const PlugRequest& plug = *due;
    // A request that asks for the state already reached has been popped and has no effect.
    if (plug.arrive && !created_) {
      if (CreateLocked(plug.identity)) device_.OnPlugged(plug.identity, now);
    } else if (!plug.arrive && created_) {
      DestroyLocked();
      device_.OnUnplugged(now);
    }
    // Plugging or unplugging can lead the model to ask for further changes, and these may be due
    // already.
    plugs_.TakeFrom(device_);
  }
}

// Follows poll's convention: -1 sleeps without limit, 0 returns at once. Reports count only while
// the device exists, or one waiting in the model would wake the thread over and over with nothing
// to do. The cap of 60000 makes the cast to int fit.
int UhidFront::MsUntilNextLocked() {
  plugs_.TakeFrom(device_);
  std::optional<std::uint64_t> next = plugs_.NextAtMs();
  std::uint64_t ready = 0;
  if (created_ && device_.NextInputReadyMs(ready) && (!next || ready < *next)) next = ready;
  if (!next) return -1;
  const std::uint64_t now = NowMs();
  if (*next <= now) return 0;
  return static_cast<int>(std::min<std::uint64_t>(*next - now, 60000));
}

void UhidFront::Run() {
  for (;;) {
    int timeoutMs = -1;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      timeoutMs = MsUntilNextLocked();
    }
    // The lock is free during the sleep so that other threads can plug, unplug or stop. The
    // descriptors can be read without it: Start sets them before this thread exists, and Stop
    // closes them after joining it.
    std::array<pollfd, 2> fds{{{uhidFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
    const int ready = poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);  // only clears the wake-up
    }
    const std::lock_guard lock(mutex_);
    // Stop may have destroyed the device and asked for the end while this thread slept.
    if (stopping_) return;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      // Due work is done after each event, not after the batch, so a departure that is due takes
      // effect before the next output report is handled.
      for (int i = 0; i < kMaxEventsPerWake && ReadEventLocked(); ++i) ProcessDueLocked();
    }
    // Also needed when poll timed out or was only woken, as no event was read then.
    ProcessDueLocked();
  }
}

}  // namespace torv::sim
