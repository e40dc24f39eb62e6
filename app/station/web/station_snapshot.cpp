/*
 * Polls the station through a WebSource and publishes each result as a finished StationSnapshot
 * that readers share by pointer. Start takes the first snapshot on the caller's thread and then
 * runs a thread that polls again after each interval, until Stop ends and joins it. PollNow
 * compares the new state with the previous one, and only a difference that matters to the page
 * raises the version and renders new JSON. m_mutex guards the current pointer and the stop flag,
 * and is not held while the source is asked or the JSON is built.
 */
#include "app/station/web/station_snapshot.h"

#include <algorithm>

#include "station/records/update_record.h"

namespace torv {
namespace {

// Decides whether a slot's change reaches the page: a field missing here can change without a new
// version or new JSON, so a field added to SlotJson belongs here too. The start and end stamps are
// compared, not the elapsed time, so a running update does not differ merely because time passes.
bool SameForThePage(const SlotView& a, const SlotView& b) {
  return a.label == b.label && a.port == b.port && a.state == b.state && a.progress == b.progress &&
         a.identity == b.identity && a.serial == b.serial && a.texts == b.texts &&
         a.recordError == b.recordError && a.startedMs == b.startedMs && a.endedMs == b.endedMs &&
         a.updatesOk == b.updatesOk && a.updatesFailed == b.updatesFailed && a.lastOk == b.lastOk &&
         a.unitsCurrent == b.unitsCurrent && a.verifiedDifferent == b.verifiedDifferent &&
         a.verifiedUnreadable == b.verifiedUnreadable && a.lastOutcome == b.lastOutcome &&
         a.check == b.check && a.lastVerify == b.lastVerify && a.alwaysWrite == b.alwaysWrite &&
         a.updatesRefused == b.updatesRefused && a.package == b.package && a.refusal == b.refusal;
}

// takenAt is left out on purpose of the comparison, as it moves with each poll and would make
// every snapshot count as changed.
bool SameSummary(const StationSummary& a, const StationSummary& b) {
  return a.station == b.station && a.notice == b.notice && a.slots == b.slots && a.updatesOk == b.updatesOk &&
         a.updatesFailed == b.updatesFailed && a.byState == b.byState && a.perHour == b.perHour &&
         a.perHourBasis == b.perHourBasis && a.finishedLastHour == b.finishedLastHour &&
         a.takingUpdates == b.takingUpdates && a.autoStart == b.autoStart && a.recordError == b.recordError &&
         a.recordsWaiting == b.recordsWaiting && a.outputsText == b.outputsText &&
         a.recordsRefused == b.recordsRefused && a.recordsRefusedReason == b.recordsRefusedReason &&
         a.recordsSkipped == b.recordsSkipped && a.recordsWaitingReason == b.recordsWaitingReason &&
         a.unitsCurrent == b.unitsCurrent && a.verifiedDifferent == b.verifiedDifferent &&
         a.verifiedUnreadable == b.verifiedUnreadable && a.verifying == b.verifying &&
         a.alwaysWrite == b.alwaysWrite && a.updatesRefused == b.updatesRefused &&
         a.refusalsByReason == b.refusalsByReason && a.packageRefusals == b.packageRefusals &&
         a.packagesError == b.packagesError && a.packages.size() == b.packages.size() &&
         std::equal(a.packages.begin(), a.packages.end(), b.packages.begin(),
                    [](const auto& x, const auto& y) {
                      // The sizes were compared first because std::equal with three iterators
                      // reads as many elements from b as a has. Order counts: the same packages
                      // listed differently are a change.
                      return x.name == y.name && x.version == y.version && x.sha256 == y.sha256 &&
                             x.keyId == y.keyId;
                    });
}

}  // namespace

SnapshotKeeper::SnapshotKeeper(WebSource source, std::chrono::milliseconds interval)
    : m_source(std::move(source)), m_interval(interval) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined first.
SnapshotKeeper::~SnapshotKeeper() { Stop(); }

// The callback is stored before the thread exists, so Run reads it without a lock; it is not
// called for the first poll made here. Call Start again only after Stop, since assigning over a
// running thread ends the program.
void SnapshotKeeper::Start(std::function<void(bool changed)> polled) {
  m_polled = std::move(polled);
  PollNow();
  {
    const std::lock_guard lock(m_mutex);
    m_stop = false;
  }
  m_thread = std::thread([this] { Run(); });
}

// The flag is set under the mutex so that Run cannot miss it between testing it and going to
// sleep. The join waits for a poll in progress, so this must not be called from the polled
// callback, which runs on that very thread. A repeated call finds nothing to join.
void SnapshotKeeper::Stop() {
  {
    const std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

// Null until the first PollNow has finished. A caller's pointer keeps its snapshot alive and
// unchanged after newer ones replace it.
std::shared_ptr<const StationSnapshot> SnapshotKeeper::Current() const {
  const std::lock_guard lock(m_mutex);
  return m_current;
}

void SnapshotKeeper::Run() {
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      // Returns after the interval or as soon as Stop sets the flag. The lock ends with this block
      // because PollNow locks the same mutex.
      m_wake.wait_for(lock, m_interval, [this] { return m_stop; });
      if (m_stop) return;
    }
    const std::uint64_t before = Current()->version;
    PollNow();
    // Called after each poll, changed or not; Start's first poll ensures that Current() is not
    // null here.
    if (m_polled) m_polled(Current()->version != before);
  }
}

void SnapshotKeeper::PollNow() {
  auto next = std::make_shared<StationSnapshot>();
  StationState state = m_source.state();
  next->nowMs = state.nowMs;
  next->takenAt = state.takenAt;
  if (m_source.watchdogWithheld) next->watchdogWithheld = m_source.watchdogWithheld();
  const std::uint64_t now = next->nowMs;

  StationSummary& summary = next->summary;
  summary.station = m_source.title;
  summary.notice = m_source.notice;
  // Counted before state.views is moved into the snapshot further down.
  summary.slots = static_cast<unsigned>(state.views.size());
  summary.updatesOk = state.updatesOk;
  summary.updatesFailed = state.updatesFailed;
  summary.updatesRefused = state.updatesRefused;
  summary.refusalsByReason = state.refusalsByReason;
  summary.packagesUsed = state.packagesUsed;
  summary.trustUnsigned = state.trustUnsigned;
  summary.packages = state.packages;
  summary.packageRefusals = state.packageRefusals;
  summary.packagesError = state.packagesError;
  summary.byState = state.byState;
  summary.perHour = state.perHour;
  summary.perHourBasis = state.perHourBasis;
  summary.finishedLastHour = state.finishedLastHour;
  summary.takingUpdates = state.takingUpdates;
  summary.autoStart = state.autoStart;
  summary.unitsCurrent = state.unitsCurrent;
  summary.verifiedDifferent = state.verifiedDifferent;
  summary.verifiedUnreadable = state.verifiedUnreadable;
  summary.verifying = state.verifying;
  summary.alwaysWrite = state.alwaysWrite;
  summary.recordError = state.recordError;
  // Without a forwarder recordsWaiting stays unset, which keeps it apart from a known 0.
  if (state.forwarding) {
    summary.recordsWaiting = state.forwarding->linesWaiting;
    // Why they wait: the database's last error, in its words; none while nothing holds them back.
    if (state.forwarding->linesWaiting > 0) summary.recordsWaitingReason = state.forwarding->lastError;
    summary.recordsRefused = state.forwarding->rejected;
    summary.recordsRefusedReason = state.forwarding->rejectedReason;
    summary.recordsSkipped = state.forwarding->skipped;
  }
  summary.takenAt = FormatUtc(state.takenAt);
  next->durationsOk = state.durationsOk;
  next->durationsFailed = state.durationsFailed;
  next->forwarding = state.forwarding;
  next->outputs = state.outputs;
  if (state.outputs.hooks) summary.outputsText += HooksText(*state.outputs.hooks);
  if (state.outputs.webhook) {
    if (!summary.outputsText.empty()) summary.outputsText += "; ";
    summary.outputsText += WebhookText(*state.outputs.webhook);
  }
  next->views = std::move(state.views);

  const std::shared_ptr<const StationSnapshot> previous = Current();
  // A missing previous snapshot and differing slot counts are settled first, so the loop below can
  // index both lists.
  bool changed = previous == nullptr || previous->views.size() != next->views.size() ||
                 !SameSummary(previous->summary, next->summary);
  for (std::size_t i = 0; !changed && i < next->views.size(); ++i)
    changed = !SameForThePage(previous->views[i], next->views[i]);
  if (changed) {
    next->version = previous == nullptr ? 1 : previous->version + 1;
    next->stateJson = std::make_shared<const std::string>(
        "{\"summary\":" + SummaryJson(summary) + ",\"slots\":" +
        SlotArrayJson(next->views, now, summary.takingUpdates, summary.autoStart, summary.verifying) + "}");
  } else {
    // previous cannot be null here, since that counts as a change. The JSON string is shared, not
    // rendered again, so times inside it date from the last change, while nowMs, takenAt and views
    // are fresh.
    next->version = previous->version;
    next->stateJson = previous->stateJson;
  }
  // Only the pointer swap needs the lock. previous outlives it, so an old snapshot that nobody
  // else holds is freed after the mutex is released.
  const std::lock_guard lock(m_mutex);
  m_current = std::move(next);
}

}  // namespace torv
