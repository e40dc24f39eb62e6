// The station's figures in words: the service's status line and the summary an ending run prints.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "station/station_state.h"

namespace torv {

// "1 slot", "2 slots"
std::string CountText(std::size_t count, const char* one, const char* many);
// "a" "b": a result's texts as they are shown on a line.
std::string QuotedTexts(const std::vector<std::string>& texts);

// What a result event says after "slot LABEL [PORT] ": "result OK: "Update OK!"", "result ALREADY
// CURRENT: ...", "verified DIFFERENT: ...", with "(written without a check)" for a forced write.
std::string ResultLine(const SlotEvent& event);

// "8 slots, 6 OK, 2 failed, 0 updating[, N records waiting for the database]": the service's status.
std::string StationStatusText(const StationState& state);

// "summary: 6 updated OK, 2 failed, 8 slots" and one line per slot with its last result.
void PrintStationSummary(FILE* out, const StationState& state);

}  // namespace torv
