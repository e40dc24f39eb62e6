// What the station's web server reads, and nothing it could change: the station's published state,
// copied under short locks. The server calls it from its own thread only, a few times a second.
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
  // Required: the station's state, taken now (Station::State).
  std::function<StationState()> state;
  std::string recordPath;  // the record log, for the units done last and a serial's history; empty: none
  std::string title;       // the station's name on the page (its host name)
  std::string notice;      // across the top of the page (the demo says what it drives); empty: none
  // Feeds of the service watchdog withheld so far; unset or none: no watchdog runs.
  std::function<std::optional<std::uint64_t>()> watchdogWithheld;
};

// A source over a running station and its clock, both of which must outlive the server.
WebSource WebSourceFor(Station& station, Clock& clock, std::string title);

}  // namespace torv
