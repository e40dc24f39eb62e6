// What the station shows, taken at one moment. The core keeps the figures (counts, the rate of
// finished updates, the durations of updates from their records, the forwarder's state) and
// publishes them here; every reader (the window, the page and API, /metrics, the service's status,
// the headless lines and the summaries) takes one StationState and works out nothing of its own, so
// that no two of them can disagree.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/outputs/result_outputs.h"
#include "station/records/record_forwarder.h"
#include "station/station_slot.h"

namespace torv {

inline constexpr std::size_t SLOT_STATE_COUNT = 11;
// Every state, in the order views list them.
inline constexpr std::array<SlotState, SLOT_STATE_COUNT> ALL_SLOT_STATES = {
    SlotState::kEmpty,   SlotState::kReady,     SlotState::kUpdating,  SlotState::kRecording,
    SlotState::kOk,      SlotState::kFailed,    SlotState::kRefused,   SlotState::kBusy,
    SlotState::kCurrent, SlotState::kDifferent, SlotState::kUnreadable};

// What a refusal's reason is about, for counting them (a few fixed keys, whatever the chip):
// "no-match", "ambiguous", "pinned" (the slot's package is not loaded), "memory".
const char* RefusalKind(std::string_view reason);

// A package the station uses, as views show it.
struct PackageInUse {
  std::string name;
  std::string version;
  std::string sha256;  // of the package file
  std::string keyId;   // empty when unsigned
  std::string file;
};

struct StationState;

// The firmware packages in words, for the window and the service's status: "UNSIGNED PACKAGES ARE
// TRUSTED: ..." first when they are, then "firmware packages: a 1.0, b 2.1", the units refused and
// the files refused. Empty when the station writes its built-in image.
std::string PackagesText(const StationState& state);

// Where `state` stands in ALL_SLOT_STATES.
std::size_t SlotStateIndex(SlotState state);

// Durations of finished updates, one histogram per result.
class DurationHistogram {
 public:
  // Upper bounds in seconds; +Inf follows. A second apart around a whole update's usual 16 s, so
  // that an update that slows to 19 s shows.
  static constexpr std::array<double, 17> kBounds = {5,  10, 14, 15, 16, 17,  18,  19, 20,
                                                     25, 30, 45, 60, 90, 120, 300, 600};

  void Observe(double seconds);
  const std::array<std::uint64_t, kBounds.size()>& Buckets() const { return m_buckets; }  // cumulative
  std::uint64_t Count() const { return m_count; }
  double Sum() const { return m_sum; }

 private:
  std::array<std::uint64_t, kBounds.size()> m_buckets{};
  std::uint64_t m_count = 0;
  double m_sum = 0;
};

// Finished updates (OK or failed) over the last hour, as devices per hour. Before the station has
// run an hour the rate is taken over the time it has run, and the text says so; before a quarter
// of an hour there is too little to go on (a first batch done in a minute would read as hundreds
// an hour, then fall as the window fills) and no rate is given.
class ThroughputMeter {
 public:
  static constexpr std::uint64_t kHourMs = 3600000;
  static constexpr std::uint64_t kLeastMs = std::uint64_t{15} * 60000;

  explicit ThroughputMeter(std::uint64_t startMs) : m_startMs(startMs) {}

  void Finished(std::uint64_t atMs, unsigned count = 1);
  // Updates finished in the last hour.
  unsigned InLastHour(std::uint64_t nowMs);
  // Devices per hour, rounded; none while the station has run less than kLeastMs.
  std::optional<unsigned> PerHour(std::uint64_t nowMs);
  // What the rate stands on: "8 in the last 5 min", "112 in the last hour", "3 so far".
  std::string Basis(std::uint64_t nowMs);

 private:
  void Forget(std::uint64_t nowMs);

  std::uint64_t m_startMs;
  std::deque<std::uint64_t> m_finished;  // times, oldest first
};

struct StationState {
  std::uint64_t nowMs = 0;  // the station's clock when it was taken (slot times are on it)
  std::chrono::system_clock::time_point takenAt;
  std::vector<SlotView> views;  // every slot, in the station's order
  unsigned updatesOk = 0;
  unsigned updatesFailed = 0;
  unsigned updatesRefused = 0;
  // Units left as they were, counted apart from the updates: found current (by an update or a
  // verification), and verifications that found another image or could not read one.
  unsigned unitsCurrent = 0;
  unsigned verifiedDifferent = 0;
  unsigned verifiedUnreadable = 0;
  bool verifying = false;    // units are only read and compared (torv-station --verify, or the window's mode)
  bool alwaysWrite = false;  // every unit is written without a check
  std::map<std::string, unsigned> refusalsByReason;  // by RefusalKind, since the start
  // Firmware packages: whether the station chooses from a directory (else the built-in image), the
  // ones in use, one line per file (package or key) the last load refused, and why the last load
  // could not read a directory (the packages before it stay in use).
  bool packagesUsed = false;
  bool trustUnsigned = false;
  std::vector<PackageInUse> packages;
  std::vector<std::string> packageRefusals;
  std::string packagesError;
  std::uint64_t packageLoads = 0;
  std::array<unsigned, SLOT_STATE_COUNT> byState{};  // in the order of ALL_SLOT_STATES
  unsigned updating = 0;                             // slots updating or recording
  std::optional<unsigned> perHour;                   // none while the station has run under a minute
  std::string perHourBasis;                          // "8 in the last 5 min"
  unsigned finishedLastHour = 0;
  DurationHistogram durationsOk;  // from each record's own duration
  DurationHistogram durationsFailed;
  std::optional<ForwarderState> forwarding;  // none when no database is configured
  ResultOutputsState outputs;                // the result hooks' and the webhook's
  std::string recordError;                   // non-empty once a record could not be written
  bool takingUpdates = true;
  bool autoStart = true;
};

}  // namespace torv
