/*
 * Builds a WebSource whose callbacks ask the station and the clock afresh at each call, so no
 * station state is kept here; just the title is stored.
 */
#include "app/station/web/web_source.h"

namespace torv {

WebSource WebSourceFor(Station& station, Clock& clock, std::string title) {
  WebSource source;
  source.views = [&station] { return station.Views(); };
  source.nowMs = [&clock] { return clock.NowMs(); };
  source.takingUpdates = [&station] { return station.TakingUpdates(); };
  source.autoStart = [&station] { return station.AutoStart(); };
  source.recordError = [&station] { return station.RecordError(); };
  // No forwarding gives nullopt, which a reader can tell from a queue that is merely empty (0).
  source.recordsWaiting = [&station]() -> std::optional<std::uint64_t> {
    const auto forwarding = station.Forwarding();
    if (!forwarding) return std::nullopt;
    return forwarding->linesWaiting;
  };
  source.recordsWaitingReason = [&station]() -> std::string {
    const auto forwarding = station.Forwarding();
    // An old lastError is left out once linesWaiting is back to 0.
    return forwarding && forwarding->linesWaiting > 0 ? forwarding->lastError : std::string();
  };
  source.title = std::move(title);
  return source;
}

}  // namespace torv
