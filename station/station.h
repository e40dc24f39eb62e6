// The station core: many slots, one per USB port, each updating its own device with its own engine,
// and one record log for all of them. Front-ends (the headless lines, --once, the window) drive it
// and watch its events; it has no thread of its own beyond the slots'.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "package/package_directory.h"
#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "station/outputs/result_outputs.h"
#include "station/records/record_forwarder.h"
#include "station/records/update_record.h"
#include "station/station_slot.h"
#include "station/station_state.h"

namespace torv {

struct SlotConfig {
  std::string label;
  std::string port;
  std::string package{};     // the only package (by name) this slot's units may be given; empty: any
  bool alwaysWrite = false;  // this slot's units are written without a check (always-write in its entry)
};

struct StationOptions {
  std::vector<SlotConfig> configured;  // empty: a slot for every port where one of our devices appears
  bool autoStart = true;               // arrivals at idle slots start their update after the settle delay
  std::uint32_t settleMs = 1000;
  std::string recordPath;
  std::string host;
  std::string version;
  std::string customerIdText;  // the customer identifier the image is expected to carry, hexadecimal
  // The line's context on every record (work order, line, operator, fixture), in order.
  std::vector<std::pair<std::string, std::string>> tags;
  // Ship the records to the line's database: a libpq connection string or URI ("" for the PG*
  // environment and service file alone). Absent: records stay in the log only.
  std::optional<std::string> recordsDb;
  // Programs run for every record and a receiver every record is posted to (none when empty).
  ResultOutputsOptions outputs;
  // Firmware packages: the directory they are read from (empty: the built-in image, as the tool
  // has it), the directory of the trusted public keys, and whether a package without a signature
  // file is used all the same.
  std::string packagesDir;
  std::string keysDir;
  bool trustUnsigned = false;
  // Lines for the journal about the packages: one per file refused, and one per (re)load saying
  // which are in use. Called on the thread that loads them; must not block for long.
  std::function<void(const std::string& line)> packageLog;
  // Every unit is written without looking first at what it holds (else a current one is left as it is).
  bool alwaysWrite = false;
  // Units are only read and compared with their image, never written (the window may switch it).
  bool verify = false;
};

struct StationWiring {
  // The whole bus: the station's own scans, and every slot's platform unless makeSlotPlatform is set.
  HidPlatform* platform = nullptr;
  // A platform of each slot's own (the Linux backend: a handle table and wake-up per slot).
  std::function<std::unique_ptr<HidPlatform>()> makeSlotPlatform;
  Clock* clock = nullptr;
};

class Station {
 public:
  Station(StationOptions options, StationWiring wiring);
  // Shuts down at once when still running.
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Called on slot threads for every slot event; set before Start. Must not block for long.
  void SetEventSink(std::function<void(const SlotEvent&)> sink);
  // Opens the record log and starts the slots (configured ones, or one per port with one of our
  // devices present). Devices present now are ready, not started. False with the reason when the
  // records cannot be written: the station then takes no update at all.
  bool Start(std::string& error);
  // A USB device arrived or left (any thread); `port` empty when unknown.
  void DeviceChanged(bool arrived, const std::string& port);
  // Asks every slot to update the device it has ready (or failed, as a retry). Slots look at their
  // state when they get to it, so this may be called right after Start.
  void StartAllPresent();
  // Retry or start one slot; false when no slot has that label or it has nothing to update.
  bool StartSlot(const std::string& label);
  // Writes the current unit of one slot all the same, once; false when no slot has that label or
  // its unit is not current.
  bool WriteAnyway(const std::string& label);
  // Verification: units that start from now on are only read and compared.
  void SetVerifying(bool on);
  bool Verifying();
  void SetAutoStart(bool on);
  bool AutoStart();
  // First stop request: no new updates; running ones go on to their end.
  void StopNewStarts();
  bool TakingUpdates();
  // True when no slot is updating or has work queued.
  bool Idle();
  // Second stop request: every slot ends at once, as the tool's Exit does.
  void ShutdownNow();
  std::vector<SlotView> Views();
  // Everything the station shows, taken now: what every view reads.
  StationState State();
  // Asks every slot's loop for a sign of life: `answered` runs on the slot's thread with its label
  // once it gets to it (a watchdog's liveness check).
  void PingSlots(const std::function<void(const std::string& label)>& answered);
  // Non-empty once a record could not be written.
  std::string RecordError();
  // The forwarder's state; absent when no database is configured.
  std::optional<ForwarderState> Forwarding() const;
  // Waits until every record written so far is in the database, at most `timeout`; true when none
  // waits (or no database is configured).
  bool WaitForRecordsForwarded(std::chrono::milliseconds timeout);
  // Stops the forwarder once the batch it is sending is done (at most `grace`), so that Forwarding()
  // then holds the run's final counts. Records not sent stay in the log for the next start.
  void FinishForwarding(std::chrono::milliseconds grace);
  // The result hooks' and the webhook's state (each absent when not configured).
  ResultOutputsState Outputs() const;
  // Waits until every record written so far has had its hooks run and reached the receiver, at
  // most `timeout`; true when nothing waits.
  bool WaitForOutputs(std::chrono::milliseconds timeout);
  // Reads the packages directory again (as a change in it does); false with the reason when the
  // directory or the keys cannot be read, and the packages in use stay as they were.
  bool ReloadPackages(std::string& error);

 private:
  StationSlot* AddSlotLocked(const SlotConfig& config);
  std::shared_ptr<const package::PackageDirectory> Packages();
  OurIdentity IdentifyByPackages(std::uint16_t vendorId, std::uint16_t productId);
  OurIdentity Identify(std::uint16_t vendorId, std::uint16_t productId);
  // Follows the packages and keys directories (inotify) until the stop descriptor is written.
  void WatchPackages();
  void StopWatching();
  // Slots for ports with one of our devices that have none yet (no configured ports only).
  void AddSlotsForPresentDevices(bool arrival);

  StationOptions m_options;
  StationWiring m_wiring;
  RecordLog m_log;
  std::unique_ptr<RecordForwarder> m_forwarder;  // after the log: it follows the log's file
  std::unique_ptr<ResultOutputs> m_outputs;      // the same
  SlotContext m_context;
  std::function<void(const SlotEvent&)> m_sink;

  std::mutex m_mutex;  // guards the members below
  std::vector<std::unique_ptr<StationSlot>> m_slots;
  bool m_started = false;
  bool m_autoStart = true;
  bool m_verifying = false;
  bool m_takingUpdates = true;
  std::string m_recordError;

  // The figures fed by results as they are published (on slot threads).
  std::mutex m_figuresMutex;
  ThroughputMeter m_meter;
  DurationHistogram m_durationsOk;
  DurationHistogram m_durationsFailed;
  std::map<std::string, unsigned> m_refusals;  // by RefusalKind

  // The packages in use: swapped whole by a reload; an update holds the set it started with.
  std::mutex m_packagesMutex;
  std::shared_ptr<const package::PackageDirectory> m_packages;
  std::vector<std::string> m_packageRefusals;  // of the last load: keys and packages refused
  std::string m_packagesError;                 // the last load could not read a directory
  std::uint64_t m_packageLoads = 0;
  std::mutex m_reloadMutex;  // one load at a time
  int m_watchFd = -1;        // inotify
  int m_watchStopFd = -1;    // eventfd
  std::thread m_watcher;
};

// Orders ports as the bus numbers them: "1-2" before "1-10", "1-1.2" after "1-1".
bool PortLess(const std::string& a, const std::string& b);
// A USB port name as sysfs spells it: bus-port[.port...], digits only ("3-1.4").
bool IsPortName(const std::string& port);

}  // namespace torv
