// One slot of a station: one USB port, one engine, and a thread of its own that plays the tool's
// dialog thread for that engine (the checks, erase rounds, restart and re-enumeration wait of an
// update run there and block no other slot). Device changes on the port reach the slot's probe
// and its presence check; everything the engine would show becomes the slot's result texts.
//
// States: empty (no device of ours on the port), ready (one is there, not updated), busy (one is
// there but another program holds it: its unit, left alone until it is unplugged), updating,
// recording (ended; its record is being written), ok / failed (the result of the last update, shown
// only once its record is on disk; kept until the device leaves, so that a device is never updated
// twice without being unplugged). While updating, the device leaving and coming back is the
// restart of the update itself and goes only to the engine's probe.
//
// A unit is new when a removal on the port was reported after the last one was taken: every removal
// counts, however soon the next arrival follows it. Removals during an update are its own (the
// restart, or a device that dropped off): a failed slot starts again only on a request (Retry) or
// after a removal reported once the update had ended, never because its device came back.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "package/package_directory.h"
#include "station/port_bound_platform.h"
#include "station/records/update_record.h"
#include "station/slot_services.h"
#include "update/device_identity.h"
#include "update/update_engine.h"

namespace torv {

// kBusy: a device of ours is on the port but another program holds it (it is that program's unit:
// not started, not recorded, left alone until it is unplugged). kRecording: the update has ended and
// its record is being written; its result shows only once the record is on disk. kRefused: no
// package, or more than one, is for the unit: nothing was erased or written (kept, as ok / failed
// are, until the device leaves). kCurrent: the unit already held the image it would have been given
// (nothing erased, restarted or written); kDifferent and kUnreadable: what a verification found (kept
// as ok is until the device leaves).
enum class SlotState {
  kEmpty,
  kReady,
  kUpdating,
  kOk,
  kFailed,
  kBusy,
  kRecording,
  kRefused,
  kCurrent,
  kDifferent,
  kUnreadable
};

// What a view shows of a slot: a copy, taken under the slot's lock.
struct SlotView {
  std::string label;
  std::string port;
  SlotState state = SlotState::kEmpty;
  int progress = 0;
  std::string identity;            // the device present now, or the one last updated
  std::string serial;              // its USB serial number; empty when it has none
  std::vector<std::string> texts;  // of the last update; kept when its device leaves
  std::string recordError;         // the last update's record could not be written
  std::uint64_t startedMs = 0;     // slot clock; elapsed = (updating ? now : endedMs) - startedMs
  std::uint64_t endedMs = 0;
  unsigned updatesOk = 0;
  unsigned updatesFailed = 0;
  unsigned updatesRefused = 0;
  bool lastOk = false;  // the last update ended "Update OK!" (the texts above are its texts)
  bool lastRefused = false;
  // The package of the update running, or of the last one ("acme-speaker 1.2.0"); empty before one
  // was chosen. The slot's pinned package, if any, in `pinned`.
  std::string package;
  std::string pinned;
  std::string refusal;  // why the last unit was refused (one line)
  // Units found current (by an update or a verification), and verifications that found another
  // image or could not read it: none of them is an update, OK or failed.
  unsigned unitsCurrent = 0;
  unsigned verifiedDifferent = 0;
  unsigned verifiedUnreadable = 0;
  UpdateOutcome lastOutcome = UpdateOutcome::kFailed;  // of the last update or verification
  bool lastVerify = false;                             // the one running, or the last, is a verification
  bool lastForced = false;                             // it was written without a check
  std::string check;                                   // what its check found, in words; empty: none made
  bool alwaysWrite = false;                            // this slot writes every unit, without a check
};

// kBusy: a unit arrived that another program holds (not started, not recorded).
enum class SlotEventKind { kArrived, kLeft, kStarted, kProgress, kResult, kBusy };

struct SlotEvent {
  SlotEventKind kind = SlotEventKind::kArrived;
  std::string label;
  std::string port;
  std::string identity;                            // kArrived, kStarted, kBusy
  std::string serial;                              // kArrived, kStarted, kBusy, kResult
  int progress = 0;                                // kProgress: 10, 20, ... 100
  std::vector<std::string> texts;                  // kResult
  bool ok = false;                                 // kResult
  UpdateOutcome outcome = UpdateOutcome::kFailed;  // kResult
  std::string package;                             // kStarted (when known) and kResult: "NAME VERSION"
  std::string refusal;                             // kResult, refused: why
  std::string recordError;                         // kResult, when the record could not be written
  std::string recordId;                            // kResult: the id of the update's record
  std::uint64_t durationMs = 0;                    // kResult: the update's duration, as its record gives it
  bool verify = false;                             // kStarted, kResult: a verification, nothing written
  bool forced = false;                             // kResult: written without a check
  std::string check;                               // kResult: what the check found, in words
};

// What the station gives each slot; shared by all of them and outliving them.
struct SlotContext {
  Clock* clock = nullptr;
  RecordLog* log = nullptr;
  std::string host;
  std::string version;
  std::string customerIdText;
  std::uint32_t settleMs = 1000;
  // Called on slot threads; must not block for long.
  std::function<void(const SlotEvent&)> publish;
  // False once the station takes no new updates (stopping, or the records cannot be written).
  std::function<bool()> mayStart;
  // False while arrivals must not start updates by themselves.
  std::function<bool()> autoStart;
  // A record could not be written: the station stops taking new updates.
  std::function<void(const std::string& error)> recordFailed;
  // A record was written (the forwarder looks at the log at once).
  std::function<void()> recorded;
  std::vector<std::pair<std::string, std::string>> tags;
  // The packages the station chooses from, taken once per update (a reload never changes one under
  // an update). Unset: the built-in image, as the tool uses it; returning null: none is valid.
  std::function<std::shared_ptr<const package::PackageDirectory>()> packages;
  // Which of our identities a USB pair is; unset: the build's identities (IdentifyDevice).
  std::function<OurIdentity(std::uint16_t vendorId, std::uint16_t productId)> identify;
  // The built-in image's SHA-256 (of its 32768 bytes), for the records of built-in updates.
  std::string builtInSha256;
  // Every unit is written without looking at what it holds first (a slot may say so of its own).
  bool alwaysWrite = false;
  // True while units are only read and compared, never written (verification); unset: never.
  std::function<bool()> verifying;
};

class StationSlot {
 public:
  // `pinned`: the only package this slot's units may be given (by name); empty: any.
  // `alwaysWrite`: this slot's units are written without a check, whatever the station says.
  StationSlot(std::string label, std::unique_ptr<PortBoundPlatform> view, const SlotContext& context,
              std::string pinned = {}, bool alwaysWrite = false);
  // Shuts down at once (as Shutdown) when still running.
  ~StationSlot();
  StationSlot(const StationSlot&) = delete;
  StationSlot& operator=(const StationSlot&) = delete;

  // Starts the engine and the slot's thread, probes, and looks for a device on the port. A device
  // found now is ready and waits for a request, unless `arrival` says it has just been plugged in
  // (a slot made for it), when it starts by itself after the settle delay as any arrival does.
  void Start(bool arrival = false);
  // A USB device arrived or left (any thread). `ownPort`: the event names this slot's port (not an
  // event without a port that may be anyone's); only such removals make the next unit a new one.
  void DeviceChanged(bool arrived, bool ownPort);
  // Starts an update if, when the slot thread gets to it, a device is ready, or failed and still
  // there (a retry). A device updated OK is not updated again before it has been unplugged.
  void RequestUpdate();
  // A unit found current is written all the same, once, without a check (the window's "Write
  // anyway"). False when the slot holds no current unit.
  bool WriteAnyway();
  // Ends at once: reads interrupted, the slot thread joined, the engine shut down. An update that
  // was running ends failed and is recorded as interrupted.
  void Shutdown();

  SlotView View();
  bool Updating();
  // Runs `answered` on the slot's thread once it gets to it: a sign of life of the slot's loop.
  void Ping(std::function<void()> answered);
  // No update running, queued or about to start (an arrival's settle delay counts as about to
  // start while the station takes updates), and nothing under way on the slot's thread.
  bool Idle();
  const std::string& Label() const { return m_label; }
  const std::string& Port() const { return m_view->Port(); }

 private:
  struct Timer {
    std::uint64_t dueMs = 0;
    std::uint32_t periodMs = 0;  // 0: once
  };
  struct Presence {
    bool present = false;
    OurIdentity identity = OurIdentity::kNone;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
    std::string path;
  };
  static constexpr int kSettleTimer = -1;
  // How long after a unit held by another program left an update-mode device on the port is taken
  // for that unit coming back from its restart (the tool waits up to 10 s for it).
  static constexpr std::uint32_t kOtherRestartMs = 15000;

  void Post(std::function<void()> task);
  void Run();
  Presence Scan();
  void CheckPresence(bool arrival);
  // The device is held by another program (its open refused as busy beyond a brief open).
  bool HeldElsewhere(const Presence& presence);
  void StartUpdate();
  // With packages: the candidates for the unit by its USB identity, the engine pointed at them and
  // its choice by chip set. False when the unit is refused already (m_refusal says why).
  bool PrepareChoice(const Presence& presence, const package::PackageDirectory* directory);
  // The engine's m_chooseByChip: the package for the chip, or the text that refuses the unit.
  std::string_view ChooseByChip(std::uint32_t chipId, std::uint32_t chipRev);
  // The engine's m_beforeErase: reads the unit and compares it with the image chosen for it. True
  // (stop before the erase) when it is current, or always when verifying.
  bool CheckBeforeErase();
  void FinishUpdate(bool interrupted);
  void Emit(SlotEvent event);
  void SetTimer(int id, std::uint32_t delayMs, std::uint32_t periodMs);
  void KillTimer(int id);

  const std::string m_label;
  const SlotContext& m_context;
  Clock& m_clock;
  std::unique_ptr<PortBoundPlatform> m_view;
  std::unique_ptr<SlotServices> m_services;
  std::unique_ptr<UpdateEngine> m_engine;  // last: gone before what it refers to

  std::mutex m_mutex;  // guards everything below
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  std::map<int, Timer> m_timers;
  bool m_stop = false;
  bool m_running = false;
  bool m_taskRunning = false;
  SlotView m_state;
  int m_lastDecile = 0;
  std::uint64_t m_removals = 0;       // removals reported on this slot's port
  std::uint64_t m_unitRemovals = 0;   // ... when the present unit was taken (or its update ended)
  std::uint64_t m_removalsAtEnd = 0;  // ... when the running update ended
  std::uint64_t m_otherRestartUntilMs = 0;
  // The update under way: what its record needs beyond the engine's state.
  UpdateRecord m_record;
  // Slot thread only. The packages it chooses from (held for the whole update), the unit's USB
  // identity, the package chosen, or why the unit was refused.
  const std::string m_pinned;
  std::vector<std::shared_ptr<const package::Package>> m_pool;
  package::UsbId m_unitUsb;
  std::shared_ptr<const package::Package> m_package;
  std::string m_refusal;
  // Slot thread only. The update under way: a verification, written without a check, and what its
  // check found (none before it ran). A Write anyway waits in m_forceOnce for its update.
  const bool m_alwaysWrite;
  bool m_verify = false;
  bool m_forced = false;
  bool m_forceOnce = false;
  std::optional<ImageCheck> m_check;

  std::thread m_thread;
};

}  // namespace torv
