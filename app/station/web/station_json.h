// The station's facts as JSON for /api/v1/slots, /api/v1/summary and the page's event stream. The
// field names are an interface: add fields, never rename or drop one.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/slot_words.h"
#include "station/station_slot.h"
#include "station/station_state.h"
#include "text/outside_text.h"

namespace torv {

// Counts over every slot, the rate of finished updates, and the station-wide facts.
struct StationSummary {
  std::string station;
  std::string notice;  // left out of the JSON when empty
  unsigned slots = 0;
  unsigned updatesOk = 0;
  unsigned updatesFailed = 0;
  unsigned updatesRefused = 0;
  std::map<std::string, unsigned> refusalsByReason;  // by RefusalKind
  // Firmware packages: left out of the JSON unless the station uses a packages directory.
  bool packagesUsed = false;
  bool trustUnsigned = false;
  std::vector<PackageInUse> packages;
  std::vector<std::string> packageRefusals;  // one line per file refused
  std::string packagesError;
  std::array<unsigned, SLOT_STATE_COUNT> byState{};  // in the order of ALL_SLOT_STATES
  std::optional<unsigned> perHour;                   // none while the server has watched for under a minute
  std::string perHourBasis;                          // "8 in the last 5 min"
  unsigned finishedLastHour = 0;
  bool takingUpdates = true;
  bool autoStart = true;
  // Units left as they were, apart from the updates: found current, and verifications' findings.
  unsigned unitsCurrent = 0;
  unsigned verifiedDifferent = 0;
  unsigned verifiedUnreadable = 0;
  bool verifying = false;  // units are only read and compared
  bool alwaysWrite = false;
  std::string recordError;
  std::optional<std::uint64_t> recordsWaiting;  // left out of the JSON when unknown
  std::string recordsWaitingReason;             // why they wait (the database's error); with recordsWaiting
  std::uint64_t recordsRefused = 0;             // refused by the database as data; they stay in the log only
  std::string recordsRefusedReason;             // the last refusal, in the server's words
  std::uint64_t recordsSkipped = 0;             // lines of the log that are no record
  std::string outputsText;  // the result hooks' and the webhook's state in words; left out when empty
  std::string takenAt;      // FormatUtc of when the data was taken; left out when empty
};

// {"label":..,"port":..,"state":"updating","stateText":"UPDATING 40 %",...}; elapsedMs from
// SlotElapsedMs at `nowMs`.
std::string SlotJson(const SlotView& view, std::uint64_t nowMs, bool takingUpdates, bool autoStart = true,
                     bool verifying = false);
// [{...},...]
std::string SlotArrayJson(const std::vector<SlotView>& views, std::uint64_t nowMs, bool takingUpdates,
                          bool autoStart = true, bool verifying = false);
// {"slots":[...]}
std::string SlotsJson(const std::vector<SlotView>& views, std::uint64_t nowMs, bool takingUpdates,
                      bool autoStart = true, bool verifying = false);
std::string SummaryJson(const StationSummary& summary);

}  // namespace torv
