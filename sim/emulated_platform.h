// The HID platform seam over emulated devices, behaving as Linux hidraw does:
// - Interfaces are enumerated by node number; each plug gets node "/dev/emu-hidraw<N>" with the
//   lowest N that no plugged interface and no open handle holds, as the kernel hands out hidraw
//   minors: a device that comes back while a stale handle is open gets a new number, otherwise it
//   may get its old one. Handles opened on an earlier plug stay dead either way.
// - An input report shorter than the device's input length is dropped, as Linux's HID core does
//   (SetShortReports(kDeliver) hands it on, for tests of the host's answer-length rules).
// - Every open handle has its own input queue (64 reports; when full, a new report is dropped, as
//   hidraw does, unless the overflow policy says otherwise). A handle sees only reports that
//   reached the host after it was opened.
// - Read returns a waiting report at once (byte 0 = report ID 0, then the data; count = 1 + data
//   length, cut to the capacity). Otherwise it waits for the next report or the time-out: on a
//   VirtualClock by moving the clock on to that moment (a time-out costs exactly timeoutMs of
//   virtual time and no wall time), on any other clock by really waiting.
// - A handle whose device has left gives kGone at once on Read and Write (before any other check),
//   false on the queries. While reads are interrupted, Read and Write give kError at once, and a
//   Read that waits on real time wakes to give it. A write of fewer than 2 bytes is refused with
//   kError (EINVAL).
// - A device that stops reading (SetReading) leaves output reports where a USB device's receive
//   buffers would: the next kReceiveBuffers writes succeed, each further one waits
//   kStalledWriteTimeoutMs and fails with kError (ETIMEDOUT), as over usbhid. Reading again hands
//   the held reports to the device in order; leaving the bus drops them.
// - Plug changes the devices ask for (restart, unplug faults) and the scheduled ones take effect
//   once the clock has reached their time: on every platform call, while a Read waits, and on
//   ProcessEvents(), or by the platform's own event thread when started (for real time, where no
//   one else may be calling). Each one calls the hot-plug callback, always outside the platform's
//   lock, on the thread that noticed it; the callback may call the platform.
// Thread-safe: one mutex guards the platform and the devices attached to it.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "sim/emulated_device.h"
#include "sim/ring_queue.h"

namespace torv::sim {

class VirtualClock;

// A mutex whose lock spins a little before it sleeps (glibc's adaptive kind): the platform's lock
// is held for microseconds at a time by many device threads, where putting a waiter to sleep and
// waking it costs more than the wait.
class AdaptiveMutex {
 public:
  AdaptiveMutex();
  ~AdaptiveMutex();
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t m_mutex;
};

enum class QueueOverflow { kDropNewest, kDropOldest };
// What happens to an input report shorter than the device's descriptor says. Linux's HID core
// drops it before hidraw sees it ("Event data for report 0 was too short"); kDeliver hands it on as
// it came, for tests of the host's own answer-length rules.
enum class ShortReports { kDropLikeLinux, kDeliver };

inline constexpr std::size_t kInputQueueReports = 64;
// A HID gadget's receive buffers for output reports, and how long usbhid waits for one to free up.
inline constexpr std::size_t kReceiveBuffers = 4;
inline constexpr std::uint32_t kStalledWriteTimeoutMs = 5000;

class EmulatedHidPlatform final : public torv::HidPlatform {
 public:
  using SlotId = std::size_t;

  struct OpenRecord {
    std::string path;
    OpenMode mode = OpenMode::kWrite;
    HidHandle handle = INVALID_HID_HANDLE;  // INVALID_HID_HANDLE when the open failed
  };

  explicit EmulatedHidPlatform(Clock& clock);
  ~EmulatedHidPlatform() override;
  EmulatedHidPlatform(const EmulatedHidPlatform&) = delete;
  EmulatedHidPlatform& operator=(const EmulatedHidPlatform&) = delete;

  // --- Setup. The device must outlive the platform; it is plugged at once unless told otherwise.
  SlotId AttachDevice(EmulatedDevice& device, bool plugNow = true);
  // The device stops (false) or goes on (true) taking output reports; see the header.
  void SetReading(SlotId slot, bool reading);
  // An interface that accepts writes and never sends anything.
  SlotId AddInertInterface(std::uint16_t vendorId, std::uint16_t productId, std::uint16_t inputLength = 65,
                           std::uint16_t outputLength = 65);

  // --- Hot-plug.
  // Called once per plug change with the port of the interface that came or went (a station routes
  // by it; the tool's window needs only `arrived`).
  void SetHotplugCallback(std::function<void(bool arrived, const std::string& port)> callback);
  // Now; a device comes back as `identity` when given, else as it was.
  void Plug(SlotId slot, std::optional<Identity> identity = std::nullopt);
  void Unplug(SlotId slot);
  void SchedulePlug(SlotId slot, std::uint64_t atMs, std::optional<Identity> identity = std::nullopt);
  void ScheduleUnplug(SlotId slot, std::uint64_t atMs);
  // Carries out every plug change and report delivery that is due.
  void ProcessEvents();
  // A thread of the platform's own that carries out plug changes as they fall due (the demo, on
  // real time). Stopped by StopEventThread or the destructor (never from the hot-plug callback).
  void StartEventThread();
  void StopEventThread();
  // When the next scheduled plug change or report in flight is due; nullopt when nothing is.
  std::optional<std::uint64_t> NextEventMs();
  bool IsPlugged(SlotId slot);
  std::string PathOf(SlotId slot);  // empty while unplugged
  // Device chatter on `slot`: `count` foreign input reports sent now.
  void InjectForeignReports(SlotId slot, std::uint32_t count);

  // --- Where an interface sits: its USB port (sysfs name of the USB device; "1-<slot+1>" unless
  // set, empty for a device without a USB parent) and its USB serial (none unless set). Both are
  // seen by enumerations from then on and stay across plugs, as a port does.
  void SetPort(SlotId slot, std::string port);
  void SetSerial(SlotId slot, std::string serial);

  // --- Knobs for the link's open tests.
  void SetEnumerationFails(bool fails);
  // The state of the entry at `index` of every snapshot, in place of the real one (kNoMoreItems
  // ends the snapshot there).
  void SetIndexResult(std::uint32_t index, InterfaceQuery result);
  // The open fails with EACCES, as a node without permission does.
  void SetOpenFails(SlotId slot, OpenMode mode, bool fails = true);
  // Another program holds the device (its lock) until the clock reaches `untilMs` (UINT64_MAX: until
  // told otherwise, 0: not held): every open of it is refused as busy, as a locked hidraw node is.
  void SetHeldUntil(SlotId slot, std::uint64_t untilMs);
  // Runs after every open, outside the platform's lock, on the opening thread: tests use it to put
  // another thread's work between two steps of a search.
  void SetOpenHook(std::function<void(const std::string& path)> hook);
  void SetAttributesFail(SlotId slot, bool fails = true);
  void SetReportLengthsFail(SlotId slot, bool fails = true);
  void SetQueueOverflow(QueueOverflow policy);
  void SetShortReports(ShortReports policy);

  // --- Records.
  std::vector<OpenRecord> Opens();
  std::vector<HidHandle> Closes();
  std::size_t OpenHandleCount();
  unsigned EnumerationsBegun();
  std::uint64_t DroppedReports();  // lost to full input queues, counted per handle
  // Output reports the device on `slot` has taken so far, read under the platform's lock (for
  // threads other than the one driving the device).
  std::uint64_t CommandsReceived(SlotId slot);
  std::uint64_t ShortReportsDropped();
  void ClearRecords();

  // --- HidPlatform.
  bool Enumerate(HidEnumeration& snapshot) override;
  HidHandle OpenPath(const std::string& path, OpenMode mode, OpenStatus& status) override;
  bool GetAttributes(HidHandle handle, std::uint16_t& vendorId, std::uint16_t& productId) override;
  bool GetReportLengths(HidHandle handle, ReportLengths& lengths) override;
  IoResult Write(HidHandle handle, const std::uint8_t* report, std::size_t length) override;
  IoResult Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                std::uint32_t timeoutMs) override;
  void Close(HidHandle handle) override;
  void InterruptReads() override;
  void ResumeReads() override;

 private:
  struct Slot {
    EmulatedDevice* device = nullptr;  // null: an inert interface
    UsbIds inertIds;
    ReportLengths inertLengths;
    bool plugged = false;
    std::uint64_t instance = 0;  // counts plugs; handles remember the one they were opened on
    unsigned number = 0;         // node number of the current plug
    std::string path;
    std::string port;
    std::string serial;
    bool failOpenWrite = false;
    bool failOpenRead = false;
    std::uint64_t heldUntilMs = 0;
    bool failAttributes = false;
    bool failLengths = false;
    bool reading = true;
    std::vector<std::vector<std::uint8_t>> unread;  // held while not reading, at most kReceiveBuffers
    std::vector<HidHandle> handles;                 // open on this slot, oldest first
  };
  struct Handle {
    SlotId slot = 0;
    std::uint64_t instance = 0;
    unsigned number = 0;  // node number it was opened on: taken while the handle stays open
    RingQueue<InputReport> queue{kInputQueueReports};
  };
  struct PlugEvent {
    std::uint64_t atMs = 0;
    std::uint64_t order = 0;  // keeps events of the same time in the order they were scheduled
    SlotId slot = 0;
    bool arrive = false;
    std::optional<Identity> identity;
  };
  using Lock = std::unique_lock<AdaptiveMutex>;
  struct PlugChange {
    bool arrived = false;
    std::string port;
  };
  using Fired = std::vector<PlugChange>;

  // All of these run under the lock; hot-plug callbacks they cause are noted in `fired`.
  void ProcessDueLocked(Fired& fired);
  std::optional<std::uint64_t> NextDueLocked() const;
  void ApplyPlugLocked(const PlugEvent& event, Fired& fired);
  void ScheduleLocked(SlotId slot, std::uint64_t atMs, bool arrive, std::optional<Identity> identity);
  void TakePlugRequestsLocked(SlotId slot);
  void DeliverLocked(SlotId slot, const InputReport& report);
  // After the device on `slot` was given something that may make it send: deliveries look at the
  // slots so listed only, so that a call costs the same with one device or a hundred.
  void NoteInputLocked(SlotId slot);
  // The earliest input report waiting in any device (lowest slot first at equal times).
  std::optional<std::pair<std::uint64_t, SlotId>> EarliestInputLocked() const;
  Handle* FindLocked(HidHandle handle);
  // The lowest node number no plugged interface and no open handle holds, as the kernel hands out.
  unsigned LowestFreeNumberLocked() const;
  bool AliveLocked(const Handle& handle) const;
  // Releases the lock and runs the callback for each noted plug change.
  void FireAndUnlock(Lock& lock, const Fired& fired);
  void WaitLocked(Lock& lock, std::uint64_t untilMs);
  void RunEventThread();
  // Wakes the event thread when something now falls due before it means to look again (or it is
  // to stop); otherwise it sleeps on, so that a write costs it nothing.
  void WakeEventThreadIfSoonerLocked();

  Clock& clock_;
  VirtualClock* virtualClock_;  // non-null when time is virtual
  AdaptiveMutex mutex_;
  std::condition_variable_any changed_;     // readers and stalled writers wait on it
  std::condition_variable_any eventsDue_;   // the event thread waits on it
  std::uint64_t eventThreadLooksAtMs_ = 0;  // when it looks next; 0 while it is not waiting
  std::function<void(bool, const std::string&)> hotplug_;
  std::vector<Slot> slots_;
  std::vector<SlotId> withInput_;  // slots whose device may hold input reports
  std::map<HidHandle, std::unique_ptr<Handle>> handles_;
  std::vector<PlugEvent> events_;  // sorted by (atMs, order)
  std::uint64_t eventOrder_ = 0;
  HidHandle nextHandle_ = 1;
  bool enumerationFails_ = false;
  std::function<void(const std::string&)> openHook_;
  std::map<std::uint32_t, InterfaceQuery> indexResults_;
  QueueOverflow overflow_ = QueueOverflow::kDropNewest;
  ShortReports shortReports_ = ShortReports::kDropLikeLinux;
  std::vector<OpenRecord> opens_;
  std::vector<HidHandle> closes_;
  unsigned enumerationsBegun_ = 0;
  std::uint64_t droppedReports_ = 0;
  std::uint64_t shortReportsDropped_ = 0;
  bool stopEvents_ = false;
  bool readsInterrupted_ = false;
  std::thread eventThread_;  // last: joined before the rest goes
};

}  // namespace torv::sim
