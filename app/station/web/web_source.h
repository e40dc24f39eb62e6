// What the station's web server reads, and nothing it could change: the slots' views and a few
// facts about the station, each through a call that copies under a short lock. The server calls
// them from its own thread only, a few times a second.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "station/station.h"

namespace torv {

struct WebSource {
  // Required: every slot's view, in the station's order, and the clock their times are on.
  std::function<std::vector<SlotView>()> views;
  std::function<std::uint64_t()> nowMs;
  // Optional; absent ones are left out of the page and the API (or taken as the default named).
  std::function<bool()> takingUpdates;       // default: true
  std::function<bool()> autoStart;           // default: true
  std::function<std::string()> recordError;  // default: none
  // Records written locally and not yet shipped to the database; absent until a forwarder runs.
  std::function<std::optional<std::uint64_t>()> recordsWaiting;
  // Why they wait: the database's last error, in its words; empty while nothing holds them back.
  std::function<std::string()> recordsWaitingReason;
  std::string recordPath;  // the record log, for the units done last and a serial's history; empty: none
  std::string title;       // the station's name on the page (its host name)
  std::string notice;      // across the top of the page (the demo says what it drives); empty: none
};

// A source over a running station and its clock, both of which must outlive the server.
WebSource WebSourceFor(Station& station, Clock& clock, std::string title);

}  // namespace torv
