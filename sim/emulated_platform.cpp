/*
 * Connects host handles to emulated devices in memory and plays the bus's hot-plug side. Calls
 * that move things on run ProcessDueLocked, which puts due reports into the handles' queues and
 * applies due plug changes in time order; nothing is delivered elsewhere, so passing time shows
 * only when some call or the event thread looks. Plug changes gather in a Fired list, and
 * FireAndUnlock reports them once the mutex is free. Methods ending in Locked expect the mutex to
 * be held.
 */
#include "sim/emulated_platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "sim/virtual_clock.h"

namespace torv::sim {

// The adaptive type is a glibc extension that spins briefly before sleeping. It is not recursive:
// a thread that locks it twice deadlocks, so callbacks and hooks have to run with it released.
AdaptiveMutex::AdaptiveMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m_mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}
AdaptiveMutex::~AdaptiveMutex() { pthread_mutex_destroy(&m_mutex); }
void AdaptiveMutex::lock() { pthread_mutex_lock(&m_mutex); }
bool AdaptiveMutex::try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
void AdaptiveMutex::unlock() { pthread_mutex_unlock(&m_mutex); }

namespace {
// Linux refuses writes shorter than a report ID and one byte (EINVAL).
constexpr std::size_t kMinWriteLength = 2;

// Each interface on a root port of its own, as on a hub-less bus: "1-1", "1-2", ...
std::string DefaultPort(std::size_t slot) { return "1-" + std::to_string(slot + 1); }
}  // namespace

// virtualClock_ stays null for any other kind of clock. It decides whether waiting moves time
// forward itself or really sleeps.
EmulatedHidPlatform::EmulatedHidPlatform(Clock& clock)
    : clock_(clock), virtualClock_(dynamic_cast<VirtualClock*>(&clock)) {}

// The thread uses the members, and destroying a std::thread that is still joinable would end the
// program, so it is joined first.
EmulatedHidPlatform::~EmulatedHidPlatform() { StopEventThread(); }

// ---------------------------------------------------------------- setup and hot-plug

EmulatedHidPlatform::SlotId EmulatedHidPlatform::AttachDevice(EmulatedDevice& device, bool plugNow) {
  Lock lock(mutex_);
  slots_.push_back(Slot{});
  const SlotId slot = slots_.size() - 1;
  // Only the address is kept, so the device must outlive its use by the platform. Slots are never
  // removed, which keeps a SlotId, an index, valid.
  slots_[slot].device = &device;
  slots_[slot].port = DefaultPort(slot);
  Fired fired;
  if (plugNow) ApplyPlugLocked(PlugEvent{clock_.NowMs(), 0, slot, true, device.CurrentIdentity()}, fired);
  // With plugNow the hot-plug callback runs here, before the caller has received the slot's ID.
  FireAndUnlock(lock, fired);
  return slot;
}

EmulatedHidPlatform::SlotId EmulatedHidPlatform::AddInertInterface(std::uint16_t vendorId,
                                                                   std::uint16_t productId,
                                                                   std::uint16_t inputLength,
                                                                   std::uint16_t outputLength) {
  Lock lock(mutex_);
  slots_.push_back(Slot{});
  const SlotId slot = slots_.size() - 1;
  slots_[slot].port = DefaultPort(slot);
  slots_[slot].inertIds = UsbIds{vendorId, productId};
  slots_[slot].inertLengths = ReportLengths{inputLength, outputLength};
  Fired fired;
  // With no device behind it, the interface can be enumerated and opened, but nothing ever arrives
  // from it.
  ApplyPlugLocked(PlugEvent{clock_.NowMs(), 0, slot, true, std::nullopt}, fired);
  FireAndUnlock(lock, fired);
  return slot;
}

void EmulatedHidPlatform::SetHotplugCallback(
    std::function<void(bool arrived, const std::string& port)> callback) {
  const Lock lock(mutex_);
  hotplug_ = std::move(callback);
}

void EmulatedHidPlatform::Plug(SlotId slot, std::optional<Identity> identity) {
  Lock lock(mutex_);
  Fired fired;
  // Changes already due are applied first, so an older scheduled event cannot undo this one
  // afterwards.
  ProcessDueLocked(fired);
  if (slot < slots_.size()) ApplyPlugLocked(PlugEvent{clock_.NowMs(), 0, slot, true, identity}, fired);
  FireAndUnlock(lock, fired);
}

void EmulatedHidPlatform::Unplug(SlotId slot) {
  Lock lock(mutex_);
  Fired fired;
  ProcessDueLocked(fired);
  if (slot < slots_.size()) ApplyPlugLocked(PlugEvent{clock_.NowMs(), 0, slot, false, std::nullopt}, fired);
  FireAndUnlock(lock, fired);
}

void EmulatedHidPlatform::SchedulePlug(SlotId slot, std::uint64_t atMs, std::optional<Identity> identity) {
  const Lock lock(mutex_);
  // atMs is a time on the platform's clock, not a delay; one in the past is carried out the next
  // time due events are processed.
  if (slot < slots_.size()) ScheduleLocked(slot, atMs, true, identity);
}

void EmulatedHidPlatform::ScheduleUnplug(SlotId slot, std::uint64_t atMs) {
  const Lock lock(mutex_);
  if (slot < slots_.size()) ScheduleLocked(slot, atMs, false, std::nullopt);
}

void EmulatedHidPlatform::ProcessEvents() {
  Lock lock(mutex_);
  Fired fired;
  ProcessDueLocked(fired);
  FireAndUnlock(lock, fired);
}

void EmulatedHidPlatform::StartEventThread() {
  const Lock lock(mutex_);
  if (eventThread_.joinable()) return;
  stopEvents_ = false;
  eventThread_ = std::thread([this] { RunEventThread(); });
}

// The lock is released before the join because the thread needs the mutex to leave its wait and
// see stopEvents_. A hot-plug callback running on the event thread must not call this, as the
// thread would join itself.
void EmulatedHidPlatform::StopEventThread() {
  {
    const Lock lock(mutex_);
    if (!eventThread_.joinable()) return;
    stopEvents_ = true;
    eventsDue_.notify_all();
  }
  eventThread_.join();
}

void EmulatedHidPlatform::RunEventThread() {
  // Looks again at least this often. Virtual time is moved on by others without a word, so it is
  // looked at often; every other clock moves by itself, and whatever falls due sooner than the
  // thread means to look wakes it.
  const std::uint64_t longestNapMs = virtualClock_ != nullptr ? 100 : 1000;
  Lock lock(mutex_);
  while (!stopEvents_) {
    Fired fired;
    ProcessDueLocked(fired);
    // FireAndUnlock released the mutex, so other threads may have changed anything, stopEvents_
    // included; the loop starts over instead of using what it knew.
    if (!fired.empty()) {
      FireAndUnlock(lock, fired);
      lock.lock();
      continue;
    }
    const std::uint64_t now = clock_.NowMs();
    const std::optional<std::uint64_t> next = NextDueLocked();
    // At 1000 with the next event at 1300 the nap is 300, or 100 on a virtual clock. An event that
    // has fallen due since ProcessDueLocked gives 0 and is handled at once.
    const std::uint64_t nap = next ? std::min(*next > now ? *next - now : 0, longestNapMs) : longestNapMs;
    if (nap == 0) continue;
    // Tells the other threads until when this one sleeps; zero means it is awake and will look by
    // itself.
    eventThreadLooksAtMs_ = now + nap;
    eventsDue_.wait_for(lock, clock_.WallTimeOf(nap));
    eventThreadLooksAtMs_ = 0;
  }
}

// If the thread sleeps until 2000, an event at 1500 wakes it and one at 2500 does not. This spares
// a wake-up for each command whose answer can wait.
void EmulatedHidPlatform::WakeEventThreadIfSoonerLocked() {
  if (eventThreadLooksAtMs_ == 0) return;
  const std::optional<std::uint64_t> next = NextDueLocked();
  if (next && *next < eventThreadLooksAtMs_) eventsDue_.notify_all();
}

std::optional<std::uint64_t> EmulatedHidPlatform::NextEventMs() {
  const Lock lock(mutex_);
  return NextDueLocked();
}

// Shows the state as last processed: a plug change that is due but not yet carried out is not seen
// here.
bool EmulatedHidPlatform::IsPlugged(SlotId slot) {
  const Lock lock(mutex_);
  return slot < slots_.size() && slots_[slot].plugged;
}

std::string EmulatedHidPlatform::PathOf(SlotId slot) {
  const Lock lock(mutex_);
  return slot < slots_.size() && slots_[slot].plugged ? slots_[slot].path : std::string();
}

void EmulatedHidPlatform::InjectForeignReports(SlotId slot, std::uint32_t count) {
  Lock lock(mutex_);
  Fired fired;
  if (slot < slots_.size() && slots_[slot].device != nullptr && slots_[slot].plugged) {
    slots_[slot].device->SendForeignReports(count, clock_.NowMs());
    // ProcessDueLocked looks for reports only in slots on this list; without the entry the new
    // reports would stay in the device.
    NoteInputLocked(slot);
  }
  ProcessDueLocked(fired);
  WakeEventThreadIfSoonerLocked();
  // Wakes waiting reads even when nothing was delivered, so they work out again how long to sleep.
  changed_.notify_all();
  FireAndUnlock(lock, fired);
}

// ---------------------------------------------------------------- knobs and records

void EmulatedHidPlatform::SetPort(SlotId slot, std::string port) {
  const Lock lock(mutex_);
  // The port is read at enumeration and when a plug change is carried out, so a change already
  // collected keeps the old name.
  if (slot < slots_.size()) slots_[slot].port = std::move(port);
}

void EmulatedHidPlatform::SetSerial(SlotId slot, std::string serial) {
  const Lock lock(mutex_);
  if (slot < slots_.size()) slots_[slot].serial = std::move(serial);
}

void EmulatedHidPlatform::SetOpenHook(std::function<void(const std::string& path)> hook) {
  const Lock lock(mutex_);
  openHook_ = std::move(hook);
}

void EmulatedHidPlatform::SetEnumerationFails(bool fails) {
  const Lock lock(mutex_);
  enumerationFails_ = fails;
}

void EmulatedHidPlatform::SetIndexResult(std::uint32_t index, InterfaceQuery result) {
  const Lock lock(mutex_);
  indexResults_[index] = result;
}

void EmulatedHidPlatform::SetOpenFails(SlotId slot, OpenMode mode, bool fails) {
  const Lock lock(mutex_);
  if (slot >= slots_.size()) return;
  (mode == OpenMode::kRead ? slots_[slot].failOpenRead : slots_[slot].failOpenWrite) = fails;
}

void EmulatedHidPlatform::SetHeldUntil(SlotId slot, std::uint64_t untilMs) {
  const Lock lock(mutex_);
  if (slot >= slots_.size()) return;
  // A point in time, not a duration: opens before it fail as busy, and the hold ends by itself.
  slots_[slot].heldUntilMs = untilMs;
}

void EmulatedHidPlatform::SetAttributesFail(SlotId slot, bool fails) {
  const Lock lock(mutex_);
  if (slot < slots_.size()) slots_[slot].failAttributes = fails;
}

void EmulatedHidPlatform::SetReportLengthsFail(SlotId slot, bool fails) {
  const Lock lock(mutex_);
  if (slot < slots_.size()) slots_[slot].failLengths = fails;
}

void EmulatedHidPlatform::SetShortReports(ShortReports policy) {
  const Lock lock(mutex_);
  shortReports_ = policy;
}

std::uint64_t EmulatedHidPlatform::ShortReportsDropped() {
  const Lock lock(mutex_);
  return shortReportsDropped_;
}

void EmulatedHidPlatform::SetQueueOverflow(QueueOverflow policy) {
  const Lock lock(mutex_);
  overflow_ = policy;
}

std::vector<EmulatedHidPlatform::OpenRecord> EmulatedHidPlatform::Opens() {
  const Lock lock(mutex_);
  return opens_;
}

std::vector<HidHandle> EmulatedHidPlatform::Closes() {
  const Lock lock(mutex_);
  return closes_;
}

std::size_t EmulatedHidPlatform::OpenHandleCount() {
  const Lock lock(mutex_);
  return handles_.size();
}

unsigned EmulatedHidPlatform::EnumerationsBegun() {
  const Lock lock(mutex_);
  return enumerationsBegun_;
}

std::uint64_t EmulatedHidPlatform::CommandsReceived(SlotId slot) {
  const Lock lock(mutex_);
  return slot < slots_.size() && slots_[slot].device != nullptr ? slots_[slot].device->CommandCounter() : 0;
}

std::uint64_t EmulatedHidPlatform::DroppedReports() {
  const Lock lock(mutex_);
  return droppedReports_;
}

// Only the history goes. Handles stay open, so a later Close can be recorded without its open.
void EmulatedHidPlatform::ClearRecords() {
  const Lock lock(mutex_);
  opens_.clear();
  closes_.clear();
  enumerationsBegun_ = 0;
  droppedReports_ = 0;
}

// ---------------------------------------------------------------- enumeration and handles

bool EmulatedHidPlatform::Enumerate(HidEnumeration& snapshot) {
  // Cleared before anything can fail, so a failed enumeration leaves an empty list rather than an
  // old one.
  snapshot.entries.clear();
  Lock lock(mutex_);
  Fired fired;
  ProcessDueLocked(fired);
  ++enumerationsBegun_;
  const bool ok = !enumerationFails_;
  if (ok) {
    std::vector<SlotId> present;
    for (SlotId slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot].plugged) present.push_back(slot);
    }
    // Orders by node number, not by slot. Plugged slots never share a number, so the order is
    // unambiguous.
    std::sort(present.begin(), present.end(),
              [this](SlotId a, SlotId b) { return slots_[a].number < slots_[b].number; });
    for (const SlotId slot : present) {
      const Slot& s = slots_[slot];
      HidInterfaceEntry entry;
      entry.path = s.path;
      entry.port = s.port;
      entry.serial = s.serial;
      const UsbIds ids = s.device != nullptr ? s.device->CurrentIds() : s.inertIds;
      entry.idsKnown = true;
      entry.vendorId = ids.vendorId;
      entry.productId = ids.productId;
      snapshot.entries.push_back(std::move(entry));
    }
    // Laid over the real entries: kNoMoreItems at index 2 cuts five entries to two, while another
    // result at index 6 of a three-entry list grows it to seven, with default entries filling the
    // gap.
    for (const auto& [index, result] : indexResults_) {
      if (result == InterfaceQuery::kNoMoreItems) {
        if (index < snapshot.entries.size()) snapshot.entries.resize(index);
        break;
      }
      if (index >= snapshot.entries.size()) snapshot.entries.resize(index + 1);
      snapshot.entries[index].state = result;
    }
  }
  FireAndUnlock(lock, fired);
  return ok;
}

HidHandle EmulatedHidPlatform::OpenPath(const std::string& path, OpenMode mode, OpenStatus& status) {
  Lock lock(mutex_);
  Fired fired;
  ProcessDueLocked(fired);
  HidHandle handle = INVALID_HID_HANDLE;
  status = OpenStatus{OpenError::kNoDevice, ENOENT};
  for (SlotId slot = 0; slot < slots_.size(); ++slot) {
    const Slot& s = slots_[slot];
    if (!s.plugged || s.path != path) continue;
    // Denied access is tested before the hold, so a slot with both set reports kAccessDenied.
    if (mode == OpenMode::kRead ? s.failOpenRead : s.failOpenWrite) {
      status = OpenStatus{OpenError::kAccessDenied, EACCES};
      break;
    }
    if (clock_.NowMs() < s.heldUntilMs) {
      status = OpenStatus{OpenError::kBusy, EWOULDBLOCK};
      break;
    }
    status = OpenStatus{};
    handle = nextHandle_++;
    auto entry = std::make_unique<Handle>();
    entry->slot = slot;
    // The instance ties the handle to this one connection, and the number keeps the node name
    // reserved while the handle is open, even after an unplug.
    entry->instance = s.instance;
    entry->number = s.number;
    handles_.emplace(handle, std::move(entry));
    slots_[slot].handles.push_back(handle);
    break;
  }
  // Failed attempts are recorded too, with INVALID_HID_HANDLE.
  opens_.push_back(OpenRecord{path, mode, handle});
  // Copied under the lock and called after it is released, so the hook may call the platform or
  // replace itself. The handle already exists by then.
  const std::function<void(const std::string&)> hook = openHook_;
  FireAndUnlock(lock, fired);
  if (hook) hook(path);
  return handle;
}

bool EmulatedHidPlatform::GetAttributes(HidHandle handle, std::uint16_t& vendorId, std::uint16_t& productId) {
  Lock lock(mutex_);
  Fired fired;
  ProcessDueLocked(fired);
  bool ok = false;
  // On failure both output values are left as the caller had them.
  if (const Handle* h = FindLocked(handle);
      h != nullptr && AliveLocked(*h) && !slots_[h->slot].failAttributes) {
    const Slot& slot = slots_[h->slot];
    const UsbIds ids = slot.device != nullptr ? slot.device->CurrentIds() : slot.inertIds;
    vendorId = ids.vendorId;
    productId = ids.productId;
    ok = true;
  }
  FireAndUnlock(lock, fired);
  return ok;
}

bool EmulatedHidPlatform::GetReportLengths(HidHandle handle, ReportLengths& lengths) {
  Lock lock(mutex_);
  Fired fired;
  ProcessDueLocked(fired);
  bool ok = false;
  if (const Handle* h = FindLocked(handle); h != nullptr && AliveLocked(*h) && !slots_[h->slot].failLengths) {
    const Slot& slot = slots_[h->slot];
    lengths = slot.device != nullptr
                  ? ReportLengths{slot.device->Options().inputLength, slot.device->Options().outputLength}
                  : slot.inertLengths;
    ok = true;
  }
  FireAndUnlock(lock, fired);
  return ok;
}

IoResult EmulatedHidPlatform::Write(HidHandle handle, const std::uint8_t* report, std::size_t length) {
  Lock lock(mutex_);
  Fired fired;
  ProcessDueLocked(fired);
  IoResult result{IoStatus::kError, 0};
  const Handle* h = FindLocked(handle);
  // A device that is not reading: the write waits for a free receive buffer, at most the time-out.
  // Like the kernel's, a write already waiting is not ended by InterruptReads.
  const std::uint64_t deadline = clock_.NowMs() + kStalledWriteTimeoutMs;
  while (h != nullptr && AliveLocked(*h) && !slots_[h->slot].reading &&
         slots_[h->slot].unread.size() >= kReceiveBuffers && clock_.NowMs() < deadline) {
    WaitLocked(lock, deadline);
    ProcessDueLocked(fired);
    // A real wait releases the mutex, and the handle may have been closed meanwhile, so the old
    // pointer cannot be used again.
    h = FindLocked(handle);
  }
  if (h == nullptr || readsInterrupted_) {
    result.status = IoStatus::kError;
  } else if (!AliveLocked(*h)) {
    result.status = IoStatus::kGone;
  } else if (!slots_[h->slot].reading && report != nullptr && length >= kMinWriteLength) {
    Slot& slot = slots_[h->slot];
    if (slot.unread.size() < kReceiveBuffers) {
      // Copied, because the caller's buffer need not exist any more when SetReading hands the
      // report to the device.
      slot.unread.emplace_back(report, report + length);
      result = IoResult{IoStatus::kOk, length};
    }  // else: timed out, kError
  } else if (report != nullptr && length >= kMinWriteLength) {
    const SlotId slot = h->slot;
    if (EmulatedDevice* device = slots_[slot].device; device != nullptr) {
      device->HandleOutputReport(report, length, clock_.NowMs());
      // The new input and the plug requests must be registered before due work is processed. An
      // answer that is ready at once is then in the queues when Write returns, and a restart with
      // no delay unplugs within this same call, after that answer.
      NoteInputLocked(slot);
      TakePlugRequestsLocked(slot);
      ProcessDueLocked(fired);
      WakeEventThreadIfSoonerLocked();
    }
    // The write counts as done even when the command made the device leave or there is no device
    // to take it.
    result = IoResult{IoStatus::kOk, length};
  }
  FireAndUnlock(lock, fired);
  return result;
}

IoResult EmulatedHidPlatform::Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                                   std::uint32_t timeoutMs) {
  Lock lock(mutex_);
  Fired fired;
  ProcessDueLocked(fired);
  IoResult result{IoStatus::kError, 0};
  const std::uint64_t deadline = clock_.NowMs() + timeoutMs;
  // NowMs counts whole milliseconds, so its deadline may come up to one early on a clock that moves
  // by itself; there a time-out also lasts its full length on the wall, as the kernel's does.
  const auto wallDeadline = std::chrono::steady_clock::now() + clock_.WallTimeOf(timeoutMs);
  while (true) {
    // Looked up on each pass, since another thread may close the handle during the wait.
    Handle* h = FindLocked(handle);
    if (h == nullptr || (buffer == nullptr && capacity > 0) || readsInterrupted_) break;
    if (!AliveLocked(*h)) {
      result.status = IoStatus::kGone;
      break;
    }
    if (!h->queue.Empty()) {
      const InputReport& report = h->queue.Front();
      // A report of 64 data bytes gives 65 with the ID byte. A capacity of 10 returns the ID and
      // nine data bytes; the rest is lost, as the report leaves the queue either way.
      const std::size_t count = std::min<std::size_t>(capacity, report.length + 1U);
      if (count > 0) buffer[0] = 0;  // unnumbered reports: the ID byte is ours to add
      if (count > 1) std::copy_n(report.data.begin(), count - 1, buffer + 1);
      h->queue.PopFront();
      result = IoResult{IoStatus::kOk, count};
      break;
    }
    const std::uint64_t now = clock_.NowMs();
    if (now >= deadline) {
      if (virtualClock_ != nullptr || std::chrono::steady_clock::now() >= wallDeadline) {
        result.status = IoStatus::kTimeout;
        break;
      }
      changed_.wait_until(lock, wallDeadline);
      ProcessDueLocked(fired);
      continue;
    }
    const std::optional<std::uint64_t> next = NextDueLocked();
    // Sleeps to the next due item or the deadline, whichever is sooner. With a deadline of 1500
    // and a report due at 1200, a virtual clock jumps to 1200, delivers and looks again, so no
    // event in between is skipped over.
    WaitLocked(lock, next && *next < deadline ? std::max(*next, now) : deadline);
    ProcessDueLocked(fired);
  }
  FireAndUnlock(lock, fired);
  return result;
}

void EmulatedHidPlatform::Close(HidHandle handle) {
  const Lock lock(mutex_);
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  // Done before the erase below, which destroys the entry that names the slot. An unknown handle
  // is neither an error nor recorded.
  std::erase(slots_[it->second->slot].handles, handle);
  handles_.erase(it);
  closes_.push_back(handle);
}

void EmulatedHidPlatform::SetReading(SlotId slot, bool reading) {
  Lock lock(mutex_);
  Fired fired;
  // Unlike the other setters, this throws std::out_of_range for an unknown slot.
  Slot& s = slots_.at(slot);
  s.reading = reading;
  if (reading && s.device != nullptr) {
    // The backlog is handed over in the order written, all at the present time; plug requests it
    // causes are taken only after the last report.
    for (const std::vector<std::uint8_t>& report : s.unread) {
      s.device->HandleOutputReport(report.data(), report.size(), clock_.NowMs());
    }
    NoteInputLocked(slot);
    TakePlugRequestsLocked(slot);
    ProcessDueLocked(fired);
  }
  if (reading) s.unread.clear();
  WakeEventThreadIfSoonerLocked();
  // Writes waiting for a free receive buffer wait on this too.
  changed_.notify_all();
  FireAndUnlock(lock, fired);
}

void EmulatedHidPlatform::InterruptReads() {
  const Lock lock(mutex_);
  // Stays set until ResumeReads, so reads begun in the meantime fail as well.
  readsInterrupted_ = true;
  changed_.notify_all();
}

void EmulatedHidPlatform::ResumeReads() {
  const Lock lock(mutex_);
  readsInterrupted_ = false;
}

// ---------------------------------------------------------------- internals

void EmulatedHidPlatform::WaitLocked(Lock& lock, std::uint64_t untilMs) {
  // May return before untilMs, so callers check their condition again in a loop. On a virtual
  // clock the waiting thread moves time itself and keeps the mutex.
  const std::uint64_t now = clock_.NowMs();
  if (untilMs <= now) return;
  if (virtualClock_ != nullptr) {
    virtualClock_->AdvanceToMs(untilMs);
    return;
  }
  // Real time: a write from another thread wakes us early.
  changed_.wait_for(lock, clock_.WallTimeOf(untilMs - now));
}

EmulatedHidPlatform::Handle* EmulatedHidPlatform::FindLocked(HidHandle handle) {
  const auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.get();
}

// A handle opened on instance 1 stays dead after a replug: the slot is plugged again, but its
// instance is now 2.
bool EmulatedHidPlatform::AliveLocked(const Handle& handle) const {
  const Slot& slot = slots_[handle.slot];
  return slot.plugged && slot.instance == handle.instance;
}

void EmulatedHidPlatform::ScheduleLocked(SlotId slot, std::uint64_t atMs, bool arrive,
                                         std::optional<Identity> identity) {
  // The running number settles ties: a leave and a return both at 1000 happen in the order they
  // were scheduled. events_ stays sorted, so its front is the next one due.
  const PlugEvent event{atMs, eventOrder_++, slot, arrive, identity};
  const auto at =
      std::upper_bound(events_.begin(), events_.end(), event, [](const PlugEvent& a, const PlugEvent& b) {
        return a.atMs != b.atMs ? a.atMs < b.atMs : a.order < b.order;
      });
  events_.insert(at, event);
  WakeEventThreadIfSoonerLocked();
}

// The slot must have a device; the pointer is used unchecked.
void EmulatedHidPlatform::TakePlugRequestsLocked(SlotId slot) {
  PlugRequest request;
  while (slots_[slot].device->TakePlugRequest(request)) {
    ScheduleLocked(slot, request.atMs, request.arrive, request.identity);
  }
}

std::optional<std::uint64_t> EmulatedHidPlatform::NextDueLocked() const {
  std::optional<std::uint64_t> next;
  if (!events_.empty()) next = events_.front().atMs;
  if (const auto input = EarliestInputLocked(); input && (!next || input->first < *next)) next = input->first;
  return next;
}

// Lists a slot at most once and only if it has a device, which lets the code walking withInput_
// use the pointer unchecked. A slot with nothing to send may be added; the next ProcessDueLocked
// drops it.
void EmulatedHidPlatform::NoteInputLocked(SlotId slot) {
  if (slots_[slot].device == nullptr ||
      std::find(withInput_.begin(), withInput_.end(), slot) != withInput_.end()) {
    return;
  }
  withInput_.push_back(slot);
}

std::optional<std::pair<std::uint64_t, EmulatedHidPlatform::SlotId>>
EmulatedHidPlatform::EarliestInputLocked() const {
  std::optional<std::pair<std::uint64_t, SlotId>> earliest;
  for (const SlotId slot : withInput_) {
    std::uint64_t ready = 0;
    const Slot& s = slots_[slot];
    // Pairs compare by time, then by slot, so reports ready at the same moment go in slot order.
    if (s.plugged && s.device->NextInputReadyMs(ready) && (!earliest || std::pair(ready, slot) < *earliest)) {
      earliest = std::pair(ready, slot);
    }
  }
  return earliest;
}

void EmulatedHidPlatform::ProcessDueLocked(Fired& fired) {
  // A device with nothing left to send leaves the list until it is given something again.
  std::erase_if(withInput_, [this](SlotId slot) {
    std::uint64_t ready = 0;
    return !slots_[slot].device->NextInputReadyMs(ready);
  });
  // Deliveries and plug changes are carried out in time order; at equal times reports go first,
  // so an answer sent just before a device leaves still reaches the queues it was meant for.
  while (true) {
    // Read anew on each turn, so what falls due during the work is handled in the same call.
    const std::uint64_t now = clock_.NowMs();
    const auto input = EarliestInputLocked();
    const bool reportDue = input && input->first <= now;
    const bool eventDue = !events_.empty() && events_.front().atMs <= now;
    if (reportDue && (!eventDue || input->first <= events_.front().atMs)) {
      InputReport report;
      slots_[input->second].device->PopInput(now, report);
      DeliverLocked(input->second, report);
      continue;
    }
    if (!eventDue) return;
    // Copied, because the erase on the next line would leave a reference dangling.
    const PlugEvent event = events_.front();
    events_.erase(events_.begin());
    ApplyPlugLocked(event, fired);
  }
}

void EmulatedHidPlatform::ApplyPlugLocked(const PlugEvent& event, Fired& fired) {
  Slot& slot = slots_[event.slot];
  // Plugging a plugged slot or unplugging an empty one does nothing: no callback, no new instance,
  // and the identity asked for is ignored.
  if (slot.plugged == event.arrive) return;
  if (event.arrive) {
    slot.number = LowestFreeNumberLocked();  // before it counts as plugged itself
    slot.plugged = true;
    ++slot.instance;
    slot.path = "/dev/emu-hidraw" + std::to_string(slot.number);
    if (slot.device != nullptr) {
      // Without an identity in the event the device returns as what it was last. The scheduled
      // time is passed on, not the time at which the event was noticed.
      slot.device->OnPlugged(event.identity.value_or(slot.device->CurrentIdentity()), event.atMs);
      NoteInputLocked(event.slot);
    }
  } else {
    // Open handles stay in the table but count as dead from here; clearing the path keeps OpenPath
    // from finding the old node.
    slot.plugged = false;
    slot.path.clear();
    slot.unread.clear();
    if (slot.device != nullptr) slot.device->OnUnplugged(event.atMs);
  }
  fired.push_back(PlugChange{event.arrive, slot.port});
  WakeEventThreadIfSoonerLocked();
  changed_.notify_all();
}

// A number is taken while its slot is plugged or a handle to it is open. If device 0 leaves with a
// handle still open, it returns as 1; had the handle been closed, it could be 0 again.
unsigned EmulatedHidPlatform::LowestFreeNumberLocked() const {
  for (unsigned number = 0;; ++number) {
    bool taken = false;
    for (const Slot& s : slots_) taken = taken || (s.plugged && s.number == number);
    for (const auto& [id, handle] : handles_) taken = taken || handle->number == number;
    if (!taken) return number;
  }
}

void EmulatedHidPlatform::DeliverLocked(SlotId slot, const InputReport& report) {
  const EmulatedDevice* device = slots_[slot].device;
  // Both sides count the ID byte: 9 data bytes make 10, which is short of an inputLength of 65.
  if (shortReports_ == ShortReports::kDropLikeLinux && device != nullptr &&
      report.length + 1U < device->Options().inputLength) {
    ++shortReportsDropped_;
    return;
  }
  // Each open handle gets a copy of its own, so one reader does not take reports from another.
  // With no handle open the report is lost.
  for (const HidHandle id : slots_[slot].handles) {
    Handle* handle = FindLocked(id);
    if (handle == nullptr || !AliveLocked(*handle)) continue;
    if (handle->queue.Size() >= kInputQueueReports) {
      // Counted per handle, so one report can add several. kDropNewest skips this report;
      // otherwise the oldest in the queue makes room.
      ++droppedReports_;
      if (overflow_ == QueueOverflow::kDropNewest) continue;
      handle->queue.PopFront();
    }
    handle->queue.PushBack() = report;
  }
  changed_.notify_all();
}

void EmulatedHidPlatform::FireAndUnlock(Lock& lock, const Fired& fired) {
  // Copied while locked, as another thread may replace hotplug_ once the mutex is free. The
  // callback runs unlocked and may call back into the platform; lock stays released on return.
  const std::function<void(bool, const std::string&)> callback = fired.empty() ? nullptr : hotplug_;
  lock.unlock();
  if (!callback) return;
  for (const PlugChange& change : fired) callback(change.arrived, change.port);
}

}  // namespace torv::sim
