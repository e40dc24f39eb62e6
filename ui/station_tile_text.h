// What the station window writes on a slot's tile and above the grid, apart from the widgets: the
// state in words, elapsed times, and the rate of finished updates. No Qt, so the unit tests read it
// as it is.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "station/station_slot.h"

namespace torv {

// "EMPTY", "READY", "UPDATING 45 %", "OK", "FAILED".
std::string TileStateText(const SlotView& view);

// How long the slot's update runs (updating) or ran (finished); none before its first update.
std::optional<std::uint64_t> SlotElapsedMs(const SlotView& view, std::uint64_t nowMs);

// "0:42", "12:05", "1:02:03".
std::string ElapsedText(std::uint64_t ms);

// Finished updates (OK or failed) over the last hour, as devices per hour. Before the station has
// run an hour the rate is taken over the time it has run, and the text says so; before a minute
// there is too little to go on and no rate is given.
class ThroughputMeter {
 public:
  static constexpr std::uint64_t kHourMs = 3600000;
  static constexpr std::uint64_t kLeastMs = 60000;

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

}  // namespace torv
