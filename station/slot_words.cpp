/*
 * Turns the view of a slot into what an operator reads: state keys, colours, tile words, advice
 * and elapsed time. TileWordsFor does the main work, choosing heading, texts, advice and action by
 * state, and NextStepText takes its advice from there, so tile and advice cannot disagree.
 * SlotHasResult decides both whether an empty slot still shows its last result and whether there
 * is a finished time to show. The functions keep no state: the same arguments give the same words.
 */
#include "station/slot_words.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "update/messages.h"

namespace torv {

namespace {

// Each line passes through ShownText before it is joined. The newline goes in only once something
// has been joined, so the text never starts with a separator.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += ShownText(line, 200);
  }
  return joined;
}

// Matches a whole text exactly; a text that merely contains the words does not count.
bool Says(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a state is added. The return after it serves only a value outside the enumeration.
const char* SlotStateKey(SlotState state) {
  switch (state) {
    case SlotState::kEmpty:
      return "empty";
    case SlotState::kReady:
      return "ready";
    case SlotState::kUpdating:
      return "updating";
    case SlotState::kRecording:
      return "recording";
    case SlotState::kOk:
      return "ok";
    case SlotState::kFailed:
      return "failed";
    case SlotState::kBusy:
      return "busy";
    case SlotState::kRefused:
      return "refused";
    case SlotState::kCurrent:
      return "current";
    case SlotState::kDifferent:
      return "different";
    case SlotState::kUnreadable:
      return "unreadable";
  }
  return "empty";
}

// True as soon as one of the counters is above zero, whatever the present state: a slot that is
// READY for its next unit still has a result by this test.
bool SlotHasResult(const SlotView& view) {
  return view.updatesOk + view.updatesFailed + view.updatesRefused + view.unitsCurrent +
             view.verifiedDifferent + view.verifiedUnreadable >
         0;
}

SlotLook SlotLookOf(SlotState state) {
  switch (state) {
    case SlotState::kEmpty:
      return {"#cfd8dc", "#263238"};
    case SlotState::kReady:
      return {"#1565c0", "#ffffff"};
    case SlotState::kUpdating:
    // Shares the amber of kUpdating, so the tile keeps its colour until the result is known.
    case SlotState::kRecording:
      return {"#f9a825", "#212121"};
    case SlotState::kOk:
      return {"#2e7d32", "#ffffff"};
    case SlotState::kFailed:
      return {"#c62828", "#ffffff"};
    case SlotState::kBusy:
      return {"#6a1b9a", "#ffffff"};
    case SlotState::kRefused:
      // Neither a failure to retry nor a pass: dark brown, told apart from red and amber at a glance.
      return {"#4e342e", "#ffffff"};
    case SlotState::kCurrent:
      // Neither written nor failed: teal, apart from the green of an update that passed.
      return {"#00695c", "#ffffff"};
    case SlotState::kDifferent:
      return {"#bf360c", "#ffffff"};
    case SlotState::kUnreadable:
      return {"#455a64", "#ffffff"};
  }
  return {"#cfd8dc", "#263238"};
}

std::string NextStepText(const SlotView& view, bool takingUpdates, bool autoStart, bool verifying) {
  // Only a slot that would otherwise invite a new unit or a start is overridden, including an
  // empty one that still shows a failure. A running or finished slot keeps its own advice, because
  // its unit still needs handling.
  if (!takingUpdates && (view.state == SlotState::kEmpty || view.state == SlotState::kReady)) {
    return "The station takes no new updates.";
  }
  // TileSituation is filled by position: autoStart first, then verifying.
  return TileWordsFor(view, TileSituation{autoStart, verifying}).advice;
}

// Starts from what holds in any state (look, device, serial, mode), lets the case for the state
// override it, and adds the missing-record notice last. Fields a case leaves alone keep their
// defaults, so a case without an action offers none.
TileWords TileWordsFor(const SlotView& view, const TileSituation& situation) {
  TileWords words;
  words.look = view.state;
  words.device = view.identity;
  if (!view.serial.empty()) words.serial = "S/N " + ShownText(view.serial, kSerialShown);
  // Also true after refusals and verifications, not just after a written update.
  const bool updated = SlotHasResult(view);
  if (situation.verifying) words.mode = "VERIFY ONLY";
  // The last result left the unit as it was (current, or a verification's finding).
  const bool unchanged = view.lastOutcome == UpdateOutcome::kCurrent ||
                         view.lastOutcome == UpdateOutcome::kDifferent ||
                         view.lastOutcome == UpdateOutcome::kUnreadable;
  // A chip of another kind is no case for a retry (nothing was written to it).
  const bool wrongChip = Says(view.texts, msg::CHIP_MISMATCH);
  constexpr const char* kSetAside = "Do not retry: set this unit aside and call the engineer.";
  constexpr const char* kNoImage =
      "Nothing was written. Set this unit aside: no released image is for it (call the engineer).";
  bool result = false;  // the tile shows the last update's result, whose record may be missing
  switch (view.state) {
    case SlotState::kEmpty:
      words.state = "EMPTY";
      words.device = "no device";
      // The order of these tests matters. A refusal is taken first, and the outcomes that left the
      // unit unchanged come before the lastOk test, so that a unit found current, different or
      // unreadable is never shown as FAILED, whatever lastOk holds.
      if (updated && view.lastRefused) {
        words.look = SlotState::kRefused;
        words.state = "REFUSED";
        words.device = "unplugged";
        words.texts = JoinLines(view.texts);
        words.advice = kNoImage;
        words.deviceGone = true;
        result = true;
      } else if (updated && unchanged) {
        // Look and heading stay those of an empty slot; the finding is only kept as text.
        words.texts = "Last check:\n" + ShownText(view.check, 200);
        words.deviceGone = true;
        result = true;
      } else if (updated && !view.lastOk) {
        // Kept in sight until the next unit arrives: a failed unit must not pass for a done one.
        words.look = SlotState::kFailed;
        words.state = "FAILED";
        words.device = "unplugged";
        words.texts = JoinLines(view.texts);
        // The wrong chip is tested first, so such a unit is never advised to be retried. Otherwise
        // the words depend on whether plugging in is enough to start or Start must be pressed too.
        words.advice = wrongChip             ? kSetAside
                       : situation.autoStart ? "Plug it in again to retry, or set it aside."
                                             : "Plug it in again and press Start to retry, or set it aside.";
        words.deviceGone = true;
        result = true;
      } else if (updated && !view.texts.empty()) {
        // A good update leaves the tile EMPTY with its texts below; without texts the tile shows
        // nothing of it.
        words.texts = "Last update:\n" + JoinLines(view.texts);
        words.deviceGone = true;
        result = true;
      }
      // With a result, the serial stays to tell which unit the result belongs to.
      if (!updated) words.serial.clear();
      break;
    case SlotState::kReady:
      // A new unit: the texts of the one before are not its own.
      words.state = "READY";
      // With autoStart there is nothing to ask of the operator, so the advice stays empty; the
      // Start action is offered either way.
      if (!situation.autoStart)
        words.advice = situation.verifying ? "Press Start to verify it." : "Press Start to update it.";
      words.action = TileAction::kStart;
      break;
    case SlotState::kUpdating:
      // lastVerify is read while the run is still going, so it must already describe this run and
      // not the one before. A verification shows no percentage; for an update a progress of 130
      // reads "UPDATING 100 %".
      words.state = view.lastVerify ? std::string("VERIFYING")
                                    : "UPDATING " + std::to_string(std::clamp(view.progress, 0, 100)) + " %";
      words.texts = JoinLines(view.texts);
      words.advice = "Leave it plugged in.";
      break;
    case SlotState::kRecording:
      // The result shows once its record is on disk.
      words.state = "RECORDING";
      // The texts are left empty and result stays false, so nothing of the outcome shows early.
      words.advice = "Writing the update record; the result follows.";
      break;
    case SlotState::kOk:
      words.state = "OK";
      words.texts = JoinLines(view.texts);
      words.advice = "Done: unplug it and plug in the next one.";
      result = true;
      break;
    case SlotState::kFailed:
      words.state = "FAILED";
      words.texts = JoinLines(view.texts);
      words.advice = wrongChip             ? kSetAside
                     : situation.autoStart ? "Unplug, then plug in again to retry, or press Retry."
                                           : "Press Retry, or unplug, plug in again and press Start.";
      words.action = TileAction::kRetry;
      result = true;
      break;
    case SlotState::kRefused:
      words.state = "REFUSED";
      words.texts = JoinLines(view.texts);
      words.advice = kNoImage;
      // A package added since may be for it.
      words.action = TileAction::kRetry;
      result = true;
      break;
    case SlotState::kCurrent:
      words.state = "ALREADY CURRENT";
      words.texts = ShownText(view.check, 200);
      // After a verification no action is offered; after an update run the operator may still have
      // the image written.
      if (view.lastVerify) {
        words.advice = "Verified: it holds the expected image. Unplug it and plug in the next one.";
      } else {
        words.advice =
            "Nothing was written: it already holds this image. Unplug it and plug in the next one "
            "(Write anyway writes it all the same).";
        words.action = TileAction::kWriteAnyway;
      }
      result = true;
      break;
    case SlotState::kDifferent:
      words.state = "DIFFERENT";
      words.texts = ShownText(view.check, 200);
      words.advice = "Verified: it holds another image. Set it aside to be updated.";
      result = true;
      break;
    case SlotState::kUnreadable:
      words.state = "UNREADABLE";
      words.texts = JoinLines(view.texts);
      // The check's finding goes above the texts, with a newline only when there are texts to
      // separate: finding "A" and text "B" give "A", newline, "B", while "A" alone stays "A".
      if (!view.check.empty())
        words.texts = ShownText(view.check, 200) + (words.texts.empty() ? "" : "\n") + words.texts;
      words.advice = "Its memory could not be read: press Retry, or unplug it and plug it in again.";
      words.action = TileAction::kRetry;
      result = true;
      break;
    case SlotState::kBusy:
      words.state = "IN USE ELSEWHERE";
      words.advice = "In use by another program: leave this unit alone.";
      break;
  }
  // Only a tile that shows a result gets the notice; on a READY or UPDATING tile it would seem to
  // concern the unit now plugged in. The advice can be empty here, after a good update whose unit
  // is unplugged, and then no newline leads.
  if (result && !view.recordError.empty()) {
    if (!words.advice.empty()) words.advice += '\n';
    words.advice += "NOT RECORDED: see the message at the top of the window.";
  }
  return words;
}

// With home "/home/op/", the text "open /home/op/x (/home/opal)" becomes "open ~/x (/home/opal)":
// the trailing slash is dropped first, the first match is whole, and the second is followed by "a"
// and so copied as it is.
std::string AbbreviateHome(std::string_view text, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // A home that is empty, "/" or relative changes nothing. An empty one must not reach the loop:
  // it would match at every position without moving on, and the loop would not end.
  if (home.size() < 2 || home.front() != '/') return std::string(text);
  // A path starts the text or follows a space, a bracket, a quote or a colon; the home directory
  // must be the whole of its first components, so "/home/op" is not taken out of "/home/opal".
  const auto starts = [](char c) {
    return c == ' ' || c == '(' || c == '"' || c == '\'' || c == ':' || c == '=';
  };
  const auto ends = [](char c) {
    return c == '/' || c == ' ' || c == ')' || c == '"' || c == '\'' || c == ':' || c == ',';
  };
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t found = text.find(home, at);
    if (found == std::string_view::npos) break;
    const std::size_t after = found + home.size();
    // The tests for the start and the end of the text come first, so neither index can fall
    // outside it.
    const bool whole = (found == 0 || starts(text[found - 1])) && (after == text.size() || ends(text[after]));
    out.append(text.substr(at, found - at));
    out.append(whole ? std::string_view("~") : home);
    // Moves past the match whether it was replaced or copied, so each pass advances by at least
    // the length of home.
    at = after;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// While an update runs the time counts up to nowMs; in other states it is the fixed length of the
// last run, or none without a result. The values are unsigned, so each difference is guarded: a
// start of 5000 with a now of 4990 gives 0 instead of wrapping.
std::optional<std::uint64_t> SlotElapsedMs(const SlotView& view, std::uint64_t nowMs) {
  if (view.state == SlotState::kUpdating) return nowMs > view.startedMs ? nowMs - view.startedMs : 0;
  if (!SlotHasResult(view)) return std::nullopt;
  return view.endedMs > view.startedMs ? view.endedMs - view.startedMs : 0;
}

// Part seconds are dropped, and hours appear only from 3600 seconds on: 65999 ms gives "1:05",
// 3725000 ms gives "1:02:05". Minutes are unpadded below an hour, and hours are not limited to a
// day.
std::string ElapsedText(std::uint64_t ms) {
  const std::uint64_t seconds = ms / 1000;
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

}  // namespace torv
