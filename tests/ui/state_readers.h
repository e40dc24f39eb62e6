/*
 * Declares a function that turns one station state into summary JSON and metrics text.
 */
#pragma once
#include <string>

#include "station/station_state.h"

namespace torv::test {

struct StateReadings {
  std::string summaryJson;  // /api/v1/summary
  std::string metrics;      // /metrics
};
StateReadings ReadingsOf(const StationState& state);

}  // namespace torv::test
