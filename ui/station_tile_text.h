// What the station window writes on a slot's tile and above the grid, apart from the widgets: the
// state in words, what the operator should do next, elapsed times, and the rate of finished
// updates. No Qt, so the unit tests read it as it is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "station/station_slot.h"

namespace torv {

// What the tile needs to know beyond the slot's view.
struct TileSituation {
  bool autoStart = true;  // arrivals start by themselves
};

enum class TileAction { kNone, kStart, kRetry };

// Everything a tile writes, decided from the slot's view alone.
struct TileWords {
  SlotState look = SlotState::kEmpty;  // the state whose colour the tile wears
  std::string state;                   // the band: "EMPTY", "READY", "UPDATING 45 %", "FAILED", ...
  std::string device;                  // "normal firmware", "no device", "unplugged"
  std::string serial;                  // "S/N ..." (bounded, printable); empty when none is known
  std::string texts;                   // the update's texts, one a line
  std::string advice;                  // what to do next, in words; empty when there is nothing to do
  TileAction action = TileAction::kNone;
  bool deviceGone = false;  // a result kept on the tile after its device was unplugged
};

// A failed unit that is pulled out stays FAILED with its texts until the next device arrives on the
// port; an OK one goes back to EMPTY with its texts under "Last update:".
TileWords TileWordsFor(const SlotView& view, const TileSituation& situation);

// Every text the band can show is at most as wide as one of these (the band's type is chosen to fit).
inline constexpr std::string_view kWidestStateTexts[] = {"UPDATING 100 %", "IN USE ELSEWHERE", "RECORDING"};

// The longest serial number a tile shows whole; longer ones are cut in the middle.
inline constexpr std::size_t kSerialShown = 24;

// `text` with every occurrence of the home directory `home` that starts a path replaced by "~"
// ("/home/op/.local/x" -> "~/.local/x"). Nothing changes for an empty, relative or root home.
std::string AbbreviateHome(std::string_view text, std::string_view home);

// At most `limit` characters of UTF-8 `text`: a longer one keeps its head and tail around "...".
// Control characters become '?', so that outside text cannot break lines or hide what follows.
std::string ShownText(std::string_view text, std::size_t limit);

// How long the slot's update runs (updating) or ran (finished); none before its first update.
std::optional<std::uint64_t> SlotElapsedMs(const SlotView& view, std::uint64_t nowMs);

// "0:42", "12:05", "1:02:03".
std::string ElapsedText(std::uint64_t ms);

// Finished updates (OK or failed) over the last hour, as devices per hour. Before the station has
// run an hour the rate is taken over the time it has run, and the text says so; before a quarter
// of an hour there is too little to go on (a first batch done in a minute would read as hundreds
// an hour, then fall as the window fills) and no rate is given.
class ThroughputMeter {
 public:
  static constexpr std::uint64_t kHourMs = 3600000;
  static constexpr std::uint64_t kLeastMs = 15 * 60000;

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
