#include "app/station/station_summary.h"

#include "app/station/station_outputs_cli.h"

namespace torv {

std::string CountText(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string QuotedTexts(const std::vector<std::string>& texts) {
  std::string line;
  for (const std::string& text : texts) {
    if (!line.empty()) line += ' ';
    line += '"' + text + '"';
  }
  return line;
}

void PrintStationSummary(FILE* out, const StationState& state) {
  std::fprintf(out, "summary: %u updated OK, %u failed, %s\n", state.updatesOk, state.updatesFailed,
               CountText(state.views.size(), "slot", "slots").c_str());
  for (const SlotView& view : state.views) {
    const bool updated = view.updatesOk + view.updatesFailed > 0;
    std::fprintf(out, "  %s [%s]: %s%s%s\n", view.label.c_str(), view.port.c_str(),
                 updated ? (view.lastOk ? "OK" : "FAILED") : "no device updated", updated ? " " : "",
                 updated ? QuotedTexts(view.texts).c_str() : "");
  }
  std::fflush(out);
}

std::string StationStatusText(const StationState& state) {
  std::string text = CountText(state.views.size(), "slot", "slots") + ", " + std::to_string(state.updatesOk) +
                     " OK, " + std::to_string(state.updatesFailed) + " failed, " +
                     std::to_string(state.updating) + " updating";
  if (state.forwarding) {
    text +=
        ", " + CountText(state.forwarding->linesWaiting, "record", "records") + " waiting for the database";
    if (state.forwarding->rejected > 0)
      text += ", " + CountText(state.forwarding->rejected, "record", "records") + " refused by it";
  }
  text += OutputsStatusText(state.outputs);
  if (!state.recordError.empty()) text += "; records cannot be written: no new updates";
  return text;
}

}  // namespace torv
