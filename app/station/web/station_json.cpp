/*
 * Writes slots and the station's summary as JSON text by appending to strings. SlotJson makes one
 * object, SlotArrayJson joins them in the order given, and SlotsJson wraps the array under a key;
 * SummaryJson stands apart. Objects grow through AddField, which places the commas, so a string
 * passed to it must begin with its opening brace. Free text goes through Text, while fixed keys
 * and words go straight to JsonString.
 */
#include "app/station/web/station_json.h"

#include <algorithm>

#include "station/records/update_record.h"
#include "station/slot_words.h"

namespace torv {
namespace {

// A size of 1 means that only the opening brace is there, so the first field gets no comma: "{"
// becomes {"ok":true and then {"ok":true,"n":2. `name` and `jsonValue` are copied as they are: the
// name must need no escaping, and the value must already be JSON.
void AddField(std::string& out, const char* name, const std::string& jsonValue) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
  out += jsonValue;
}

std::string Text(std::string_view text) { return JsonString(ShowableText(text)); }
std::string Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string SlotJson(const SlotView& view, std::uint64_t nowMs, bool takingUpdates, bool autoStart,
                     bool verifying) {
  std::string out = "{";
  AddField(out, "label", Text(view.label));
  AddField(out, "port", Text(view.port));
  AddField(out, "state", JsonString(SlotStateKey(view.state)));
  // What the window's tile says, from the same code: its colour, band, device line and texts.
  const TileWords words = TileWordsFor(view, TileSituation{autoStart, verifying});
  // "state" is the slot's own state; "look" is the one its tile is drawn as, which also depends on
  // autoStart and verifying. The two may differ, so both are sent.
  AddField(out, "look", JsonString(SlotStateKey(words.look)));
  AddField(out, "stateText", Text(words.state));
  AddField(out, "device", Text(words.device));
  AddField(out, "shownTexts", Text(words.texts));
  // A slot that is OK reports 100 whatever its counter last said. Other values are held to the
  // range, so -1 is sent as 0 and 130 as 100.
  AddField(out, "progress",
           std::to_string(view.state == SlotState::kOk ? 100 : std::clamp(view.progress, 0, 100)));
  AddField(out, "identity", Text(view.identity));
  AddField(out, "serial", Text(view.serial));
  std::string texts = "[";
  // An update shows a handful of texts; more would be a fault worth bounding, not showing.
  const std::size_t shown = std::min<std::size_t>(view.texts.size(), 32);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) texts += ',';
    texts += Text(view.texts[i]);
  }
  AddField(out, "texts", texts + "]");
  AddField(out, "recordError", Text(view.recordError));
  // Without an elapsed time the field is null, which a reader can tell from 0 milliseconds.
  const auto elapsed = SlotElapsedMs(view, nowMs);
  AddField(out, "elapsedMs", elapsed ? std::to_string(*elapsed) : "null");
  AddField(out, "updatesOk", std::to_string(view.updatesOk));
  AddField(out, "updatesFailed", std::to_string(view.updatesFailed));
  AddField(out, "updatesRefused", std::to_string(view.updatesRefused));
  AddField(out, "lastOk", Bool(view.lastOk));
  // The package of the update running or last run ("acme-speaker 1.2.0"), the one the slot is
  // pinned to, and why its last unit was refused; empty when there is none.
  AddField(out, "package", Text(view.package));
  AddField(out, "pinnedPackage", Text(view.pinned));
  AddField(out, "refusal", Text(view.refusal));
  AddField(out, "unitsCurrent", std::to_string(view.unitsCurrent));
  AddField(out, "verifiedDifferent", std::to_string(view.verifiedDifferent));
  AddField(out, "verifiedUnreadable", std::to_string(view.verifiedUnreadable));
  // lastOutcome counts only once the slot has a result; until then null keeps its initial value
  // from being read as an outcome.
  AddField(out, "lastOutcome", SlotHasResult(view) ? JsonString(OutcomeKey(view.lastOutcome)) : "null");
  AddField(out, "check", Text(view.check));
  AddField(out, "alwaysWrite", Bool(view.alwaysWrite));
  AddField(out, "mode", Text(words.mode));
  AddField(out, "next", JsonString(NextStepText(view, takingUpdates, autoStart, verifying)));
  // The colours come with the state, from the one place that defines them.
  const SlotLook look = SlotLookOf(words.look);
  // Taken from `words.look` and not from view.state, so the colours agree with the "look" field
  // above.
  AddField(out, "band", JsonString(look.band));
  AddField(out, "bandText", JsonString(look.text));
  out += '}';
  return out;
}

std::string SlotArrayJson(const std::vector<SlotView>& views, std::uint64_t nowMs, bool takingUpdates,
                          bool autoStart, bool verifying) {
  // No views give "[]", so a reader finds an array in either case.
  std::string out = "[";
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) out += ',';
    out += SlotJson(views[i], nowMs, takingUpdates, autoStart, verifying);
  }
  out += ']';
  return out;
}

std::string SlotsJson(const std::vector<SlotView>& views, std::uint64_t nowMs, bool takingUpdates,
                      bool autoStart, bool verifying) {
  return "{\"slots\":" + SlotArrayJson(views, nowMs, takingUpdates, autoStart, verifying) + "}";
}

std::string SummaryJson(const StationSummary& summary) {
  // Fields come in two kinds: some are left out when they do not apply (notice, the package group,
  // the records group, outputs, takenAt), while perHour is present either way and null when there
  // is no figure. A reader must allow for both.
  std::string out = "{";
  AddField(out, "station", Text(summary.station));
  if (!summary.notice.empty()) AddField(out, "notice", Text(summary.notice));
  AddField(out, "slots", std::to_string(summary.slots));
  AddField(out, "updatesOk", std::to_string(summary.updatesOk));
  AddField(out, "updatesFailed", std::to_string(summary.updatesFailed));
  AddField(out, "updatesRefused", std::to_string(summary.updatesRefused));
  std::string refusals = "{";
  // Each kind becomes a field name as it stands, so kinds must be plain keys without quotes or
  // backslashes. With no refusals the object is "{}".
  for (const auto& [kind, count] : summary.refusalsByReason)
    AddField(refusals, kind.c_str(), std::to_string(count));
  AddField(out, "refusalsByReason", refusals + "}");
  // Leaving the group out says that packages are not in use; an empty "packages" array says that
  // they are, but none is there.
  if (summary.packagesUsed) {
    std::string packages = "[";
    for (const PackageInUse& used : summary.packages) {
      // The same rule as in AddField: a size of 1 is the opening bracket alone, so no comma comes
      // before the first entry.
      if (packages.size() > 1) packages += ',';
      std::string one = "{";
      AddField(one, "name", Text(used.name));
      AddField(one, "version", Text(used.version));
      AddField(one, "sha256", JsonString(used.sha256));
      // A package without a key id gets null, not an empty string.
      AddField(one, "key", used.keyId.empty() ? "null" : JsonString(used.keyId));
      packages += one + "}";
    }
    AddField(out, "packages", packages + "]");
    std::string refused = "[";
    for (const std::string& line : summary.packageRefusals) {
      if (refused.size() > 1) refused += ',';
      refused += Text(line);
    }
    AddField(out, "packagesRefused", refused + "]");
    AddField(out, "packagesError", Text(summary.packagesError));
    AddField(out, "trustUnsigned", Bool(summary.trustUnsigned));
  }
  AddField(out, "unitsCurrent", std::to_string(summary.unitsCurrent));
  AddField(out, "verifiedDifferent", std::to_string(summary.verifiedDifferent));
  AddField(out, "verifiedUnreadable", std::to_string(summary.verifiedUnreadable));
  AddField(out, "verifying", Bool(summary.verifying));
  AddField(out, "alwaysWrite", Bool(summary.alwaysWrite));
  std::string states = "{";
  for (std::size_t i = 0; i < SLOT_STATE_COUNT; ++i) {
    // byState is read with the same index as ALL_SLOT_STATES, so both must keep one order, or
    // counts land under the wrong name. States with no slot are written too, as 0.
    AddField(states, SlotStateKey(ALL_SLOT_STATES[i]), std::to_string(summary.byState[i]));
  }
  AddField(out, "states", states + "}");
  AddField(out, "perHour", summary.perHour ? std::to_string(*summary.perHour) : "null");
  AddField(out, "perHourBasis", JsonString(summary.perHourBasis));
  AddField(out, "finishedLastHour", std::to_string(summary.finishedLastHour));
  AddField(out, "takingUpdates", Bool(summary.takingUpdates));
  AddField(out, "autoStart", Bool(summary.autoStart));
  AddField(out, "recordError", Text(summary.recordError));
  // Tests whether there is a figure, not whether it is above zero: with 0 records waiting the five
  // fields are still sent, and without a figure none is.
  if (summary.recordsWaiting) {
    AddField(out, "recordsWaiting", std::to_string(*summary.recordsWaiting));
    AddField(out, "recordsWaitingReason", Text(summary.recordsWaitingReason));
    AddField(out, "recordsRefused", std::to_string(summary.recordsRefused));
    AddField(out, "recordsRefusedReason", Text(summary.recordsRefusedReason));
    AddField(out, "recordsSkipped", std::to_string(summary.recordsSkipped));
  }
  if (!summary.outputsText.empty()) AddField(out, "outputs", Text(summary.outputsText));
  if (!summary.takenAt.empty()) AddField(out, "takenAt", JsonString(summary.takenAt));
  out += '}';
  return out;
}

}  // namespace torv
