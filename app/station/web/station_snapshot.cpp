#include "app/station/web/station_snapshot.h"

#include <algorithm>

#include "station/update_record.h"

namespace torv {
namespace {

bool SameForThePage(const SlotView& a, const SlotView& b) {
  return a.label == b.label && a.port == b.port && a.state == b.state && a.progress == b.progress &&
         a.identity == b.identity && a.serial == b.serial && a.texts == b.texts &&
         a.recordError == b.recordError && a.startedMs == b.startedMs && a.endedMs == b.endedMs &&
         a.updatesOk == b.updatesOk && a.updatesFailed == b.updatesFailed && a.lastOk == b.lastOk;
}

bool SameSummary(const StationSummary& a, const StationSummary& b) {
  return a.station == b.station && a.notice == b.notice && a.slots == b.slots && a.updatesOk == b.updatesOk &&
         a.updatesFailed == b.updatesFailed && a.byState == b.byState && a.perHour == b.perHour &&
         a.perHourBasis == b.perHourBasis && a.finishedLastHour == b.finishedLastHour &&
         a.takingUpdates == b.takingUpdates && a.autoStart == b.autoStart && a.recordError == b.recordError &&
         a.recordsWaiting == b.recordsWaiting && a.recordsWaitingReason == b.recordsWaitingReason;
}

}  // namespace

SnapshotKeeper::SnapshotKeeper(WebSource source, std::chrono::milliseconds interval)
    : m_source(std::move(source)), m_interval(interval), m_meter(m_source.nowMs()) {}

SnapshotKeeper::~SnapshotKeeper() { Stop(); }

void SnapshotKeeper::Start(std::function<void(bool changed)> polled) {
  m_polled = std::move(polled);
  PollNow();
  {
    const std::lock_guard lock(m_mutex);
    m_stop = false;
  }
  m_thread = std::thread([this] { Run(); });
}

void SnapshotKeeper::Stop() {
  {
    const std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void SnapshotKeeper::Poke() {
  {
    const std::lock_guard lock(m_mutex);
    m_poked = true;
  }
  m_wake.notify_all();
}

std::shared_ptr<const StationSnapshot> SnapshotKeeper::Current() const {
  const std::lock_guard lock(m_mutex);
  return m_current;
}

void SnapshotKeeper::Run() {
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait_for(lock, m_interval, [this] { return m_stop || m_poked; });
      if (m_stop) return;
      m_poked = false;
    }
    const std::uint64_t before = Current()->version;
    PollNow();
    if (m_polled) m_polled(Current()->version != before);
  }
}

void SnapshotKeeper::PollNow() {
  auto next = std::make_shared<StationSnapshot>();
  next->views = m_source.views();
  next->nowMs = m_source.nowMs();
  const std::uint64_t now = next->nowMs;

  StationSummary& summary = next->summary;
  summary.station = m_source.title;
  summary.notice = m_source.notice;
  summary.slots = static_cast<unsigned>(next->views.size());
  summary.takingUpdates = m_source.takingUpdates ? m_source.takingUpdates() : true;
  summary.autoStart = m_source.autoStart ? m_source.autoStart() : true;
  summary.recordError = m_source.recordError ? m_source.recordError() : std::string();
  if (m_source.recordsWaiting) summary.recordsWaiting = m_source.recordsWaiting();
  if (summary.recordsWaiting && m_source.recordsWaitingReason)
    summary.recordsWaitingReason = m_source.recordsWaitingReason();
  summary.takenAt = FormatUtc(std::chrono::system_clock::now());
  const bool first = Current() == nullptr;
  for (const SlotView& view : next->views) {
    summary.updatesOk += view.updatesOk;
    summary.updatesFailed += view.updatesFailed;
    const auto state = std::find(ALL_SLOT_STATES.begin(), ALL_SLOT_STATES.end(), view.state);
    if (state != ALL_SLOT_STATES.end())
      ++summary.byState[static_cast<std::size_t>(state - ALL_SLOT_STATES.begin())];

    // Updates that ended since the last poll. Those that ended before the first one are counted
    // but not timed: their durations were never seen.
    const unsigned finished = view.updatesOk + view.updatesFailed;
    const auto seen = m_finishedSeen.find(view.label);
    if (!first && seen != m_finishedSeen.end() && finished > seen->second) {
      // An update lasts seconds and a poll a fraction of one: more than one ended update of a slot
      // between two polls is not expected, and would be timed alike.
      const double seconds =
          static_cast<double>(view.endedMs > view.startedMs ? view.endedMs - view.startedMs : 0) / 1000.0;
      for (unsigned i = seen->second; i < finished; ++i)
        (view.lastOk ? m_durationsOk : m_durationsFailed).Observe(seconds);
      m_meter.Finished(now, finished - seen->second);
    } else if (!first && seen == m_finishedSeen.end() && finished > 0) {
      m_meter.Finished(now, finished);
    }
    m_finishedSeen[view.label] = finished;
  }
  summary.perHour = m_meter.PerHour(now);
  summary.perHourBasis = m_meter.Basis(now);
  summary.finishedLastHour = m_meter.InLastHour(now);
  next->durationsOk = m_durationsOk;
  next->durationsFailed = m_durationsFailed;

  const std::shared_ptr<const StationSnapshot> previous = Current();
  bool changed = previous == nullptr || previous->views.size() != next->views.size() ||
                 !SameSummary(previous->summary, next->summary);
  for (std::size_t i = 0; !changed && i < next->views.size(); ++i)
    changed = !SameForThePage(previous->views[i], next->views[i]);
  if (changed) {
    next->version = previous == nullptr ? 1 : previous->version + 1;
    next->stateJson =
        std::make_shared<const std::string>("{\"summary\":" + SummaryJson(summary) + ",\"slots\":" +
                                            SlotArrayJson(next->views, now, summary.takingUpdates, summary.autoStart) + "}");
  } else {
    next->version = previous->version;
    next->stateJson = previous->stateJson;
  }
  const std::lock_guard lock(m_mutex);
  m_current = std::move(next);
}

}  // namespace torv
