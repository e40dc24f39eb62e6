// The page's and /metrics' readings of one station state, for the window's tests: apart, because
// the web's headers cannot be seen where Qt's `slots` macro is.
#include "tests/ui/state_readers.h"

#include <chrono>

#include "app/station/web/station_json.h"
#include "app/station/web/station_metrics.h"
#include "app/station/web/station_snapshot.h"

namespace torv::test {

StateReadings ReadingsOf(const StationState& state) {
  WebSource source;
  source.state = [&state] { return state; };
  source.title = "bench";
  SnapshotKeeper keeper(source, std::chrono::seconds(1));
  keeper.PollNow();
  const auto snapshot = keeper.Current();
  MetricsInput input;
  input.views = &snapshot->views;
  input.summary = &snapshot->summary;
  input.durationsOk = &snapshot->durationsOk;
  input.durationsFailed = &snapshot->durationsFailed;
  if (snapshot->forwarding) input.forwarding = &*snapshot->forwarding;
  input.outputs = &snapshot->outputs;
  return StateReadings{SummaryJson(snapshot->summary), MetricsText(input)};
}

}  // namespace torv::test
