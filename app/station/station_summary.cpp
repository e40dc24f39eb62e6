/*
 * Puts the station's results into words: one line for a finished slot event, a closing summary
 * with a line per slot, and a one-line status. The functions only read the event or state passed
 * in and keep nothing between calls. All three quote or count through the same two small helpers,
 * and the status line ends with what OutputsStatusText says about the webhook and the hooks.
 */
#include "app/station/station_summary.h"

#include "app/station/station_outputs_cli.h"

namespace torv {

// Only a count of exactly 1 takes the singular, so zero reads "0 slots".
std::string CountText(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// An empty text still shows, as a pair of quotes, so `line` is empty only before the first text
// and the separator test holds. Quotes inside a text are not escaped.
std::string QuotedTexts(const std::vector<std::string>& texts) {
  std::string line;
  for (const std::string& text : texts) {
    if (!line.empty()) line += ' ';
    line += '"' + text + '"';
  }
  return line;
}

// For kOk and kFailed the wording follows `event.ok`, not the outcome. The package and the
// "written without a check" notes come after the switch, so they can follow any outcome: result
// OK: "Update OK!" (package x) (written without a check).
std::string ResultLine(const SlotEvent& event) {
  std::string line;
  switch (event.outcome) {
    case UpdateOutcome::kOk:
    case UpdateOutcome::kFailed:
      line = std::string(event.ok ? "result OK: " : "result FAILED: ") + QuotedTexts(event.texts);
      if (!event.check.empty()) line += " (checked first: " + event.check + ")";
      break;
    case UpdateOutcome::kRefused:
      line = "result REFUSED (nothing written): " + QuotedTexts(event.texts);
      break;
    case UpdateOutcome::kCurrent:
      line = std::string(event.verify ? "verified CURRENT: " : "result ALREADY CURRENT: ") + event.check;
      break;
    case UpdateOutcome::kDifferent:
      line = "verified DIFFERENT: " + event.check;
      break;
    case UpdateOutcome::kUnreadable:
      // A unit may be unreadable without a check text; the texts of the event then stand in for
      // it.
      line = "verified UNREADABLE: " + (event.check.empty() ? QuotedTexts(event.texts) : event.check);
      break;
  }
  if (!event.package.empty()) line += " (package " + event.package + ")";
  if (event.forced) line += " (written without a check)";
  return line;
}

void PrintStationSummary(FILE* out, const StationState& state) {
  if (state.verifying) {
    std::fprintf(out, "summary: %u current, %u different, %u unreadable, %s\n", state.unitsCurrent,
                 state.verifiedDifferent, state.verifiedUnreadable,
                 CountText(state.views.size(), "slot", "slots").c_str());
  } else {
    // Refused and already current units are named only when there are some, so a plain run reads
    // "summary: 3 updated OK, 0 failed, 2 slots".
    std::string besides;
    if (state.updatesRefused > 0) besides += ", " + std::to_string(state.updatesRefused) + " refused";
    if (state.unitsCurrent > 0) besides += ", " + std::to_string(state.unitsCurrent) + " already current";
    std::fprintf(out, "summary: %u updated OK, %u failed%s, %s\n", state.updatesOk, state.updatesFailed,
                 besides.c_str(), CountText(state.views.size(), "slot", "slots").c_str());
  }
  for (const SlotView& view : state.views) {
    const bool updated = view.updatesOk + view.updatesFailed + view.updatesRefused > 0;
    const bool unchanged = view.lastOutcome == UpdateOutcome::kCurrent ||
                           view.lastOutcome == UpdateOutcome::kDifferent ||
                           view.lastOutcome == UpdateOutcome::kUnreadable;
    // The last outcome decides which kind of line a slot gets: one that found a unit current and
    // later updated another is reported by the update. The counts must be above zero too, so an
    // outcome value alone, with no unit counted, does not pass for a result.
    if (unchanged && view.unitsCurrent + view.verifiedDifferent + view.verifiedUnreadable > 0) {
      const char* said = view.lastOutcome == UpdateOutcome::kCurrent
                             ? (view.lastVerify ? "CURRENT" : "ALREADY CURRENT")
                             : (view.lastOutcome == UpdateOutcome::kDifferent ? "DIFFERENT" : "UNREADABLE");
      std::fprintf(out, "  %s [%s]: %s %s\n", view.label.c_str(), view.port.c_str(), said,
                   view.check.c_str());
      continue;
    }
    // `lastOk` is tested before `lastRefused`, and FAILED is what remains. The texts are printed
    // only for a slot that has counted an update, failure or refusal.
    std::fprintf(out, "  %s [%s]: %s%s%s\n", view.label.c_str(), view.port.c_str(),
                 updated ? (view.lastOk        ? "OK"
                            : view.lastRefused ? "REFUSED"
                                               : "FAILED")
                         : "no device updated",
                 updated ? " " : "", updated ? QuotedTexts(view.texts).c_str() : "");
  }
  std::fflush(out);
}

std::string StationStatusText(const StationState& state) {
  std::string text = CountText(state.views.size(), "slot", "slots") + ", " + std::to_string(state.updatesOk) +
                     " OK, " + std::to_string(state.updatesFailed) + " failed, " +
                     std::to_string(state.updating) + " updating";
  if (state.unitsCurrent > 0) text += ", " + std::to_string(state.unitsCurrent) + " already current";
  if (state.verifying) text += "; verifying only: nothing is written";
  if (state.forwarding) {
    text +=
        ", " + CountText(state.forwarding->linesWaiting, "record", "records") + " waiting for the database";
    if (state.forwarding->rejected > 0)
      text += ", " + CountText(state.forwarding->rejected, "record", "records") + " refused by it";
  }
  // No separator is added here, because the appended text starts with its own comma or is empty.
  text += OutputsStatusText(state.outputs);
  if (!state.recordError.empty()) text += "; records cannot be written: no new updates";
  return text;
}

}  // namespace torv
