// The web server's copy of what the station shows, taken on a thread of the server's own: every
// poll interval it takes the station's published state, and when anything
// the page shows has changed it publishes a new snapshot with a higher version. Readers (the request
// handlers, the event streams) take the current snapshot as a shared pointer and never wait on the
// station or on one another.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/station/web/station_json.h"
#include "app/station/web/station_metrics.h"
#include "app/station/web/web_source.h"
#include "station/slot_words.h"

namespace torv {

// Taken at every poll; the version moves on only when something the page shows has changed.
struct StationSnapshot {
  std::uint64_t version = 0;                      // higher whenever anything the page shows changed
  std::uint64_t nowMs = 0;                        // the station's clock when it was taken
  std::chrono::system_clock::time_point takenAt;  // and the time of day then
  std::optional<std::uint64_t> watchdogWithheld;  // none while no watchdog runs
  std::vector<SlotView> views;
  StationSummary summary;
  DurationHistogram durationsOk;
  DurationHistogram durationsFailed;
  std::optional<ForwarderState> forwarding;  // none when no database is configured
  ResultOutputsState outputs;                // the result hooks and the webhook, when configured
  // The page's "state" event ({"summary":...,"slots":[...]}), rendered once per version for every
  // stream; elapsed times in it are those at the version's poll.
  std::shared_ptr<const std::string> stateJson;
};

class SnapshotKeeper {
 public:
  SnapshotKeeper(WebSource source, std::chrono::milliseconds interval);
  ~SnapshotKeeper();
  SnapshotKeeper(const SnapshotKeeper&) = delete;
  SnapshotKeeper& operator=(const SnapshotKeeper&) = delete;

  // Takes the first snapshot on the caller's thread, then polls on a thread of its own. `polled`
  // runs on that thread after every poll, told whether a new version was published.
  void Start(std::function<void(bool changed)> polled);
  void Stop();
  // Polls once on the caller's thread (before Start, or from tests).
  void PollNow();
  std::shared_ptr<const StationSnapshot> Current() const;

 private:
  void Run();

  const WebSource m_source;
  const std::chrono::milliseconds m_interval;
  std::function<void(bool)> m_polled;

  mutable std::mutex m_mutex;  // guards the members below
  std::shared_ptr<const StationSnapshot> m_current;
  std::condition_variable m_wake;
  bool m_stop = false;

  std::thread m_thread;  // last: joined before the rest goes
};

}  // namespace torv
