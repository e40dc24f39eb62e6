// The station's one vocabulary for a slot's state: its key (the API, the journal, /metrics), its
// words on a tile, its colours, and the advice to the operator; with the elapsed times a tile shows. The
// window, the page and the front ends all read it from here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "station/station_slot.h"
#include "station/station_state.h"
#include "text/outside_text.h"

namespace torv {

// The state as the API, the journal and /metrics name it: "empty", "ready", "updating",
// "recording", "ok", "failed", "busy", "refused", "current", "different", "unreadable".
const char* SlotStateKey(SlotState state);

// A state's colours: the band's background (also the tile's frame and the progress bar) and the
// band's text, chosen for contrast on it ("#rrggbb").
struct SlotLook {
  const char* band;
  const char* text;
};
SlotLook SlotLookOf(SlotState state);

// What the tile needs to know beyond the slot's view.
struct TileSituation {
  bool autoStart = true;   // arrivals start by themselves
  bool verifying = false;  // the station only reads and compares units
};

// kWriteAnyway: a unit found current is written all the same, once.
enum class TileAction { kNone, kStart, kRetry, kWriteAnyway };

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
  std::string mode;         // what the station does with units, when it is not updating them ("VERIFY ONLY")
};

// A failed unit that is pulled out stays FAILED with its texts until the next device arrives on the
// port; an OK one goes back to EMPTY with its texts under "Last update:".
TileWords TileWordsFor(const SlotView& view, const TileSituation& situation);

// Every text the band can show is at most as wide as one of these (the band's type is chosen to fit).
inline constexpr std::string_view kWidestStateTexts[] = {"UPDATING 100 %", "IN USE ELSEWHERE", "RECORDING",
                                                         "ALREADY CURRENT"};

// The longest serial number a tile shows whole; longer ones are cut in the middle.
inline constexpr std::size_t kSerialShown = 24;

// `text` with every occurrence of the home directory `home` that starts a path replaced by "~"
// ("/home/op/.local/x" -> "~/.local/x"). Nothing changes for an empty, relative or root home.
std::string AbbreviateHome(std::string_view text, std::string_view home);

// What the operator at the slot does next, in a sentence (a station that takes no new updates has
// nothing to offer an empty or ready slot).
std::string NextStepText(const SlotView& view, bool takingUpdates, bool autoStart = true,
                         bool verifying = false);

// Any update or verification has ended on the slot since the station started.
bool SlotHasResult(const SlotView& view);

// How long the slot's update runs (updating) or ran (finished); none before its first update.
std::optional<std::uint64_t> SlotElapsedMs(const SlotView& view, std::uint64_t nowMs);

// "0:42", "12:05", "1:02:03".
std::string ElapsedText(std::uint64_t ms);

}  // namespace torv
