#include "ui/station_tile_text.h"

#include <algorithm>
#include <cstdio>

namespace torv {

std::string TileStateText(const SlotView& view) {
  switch (view.state) {
    case SlotState::kEmpty:
      return "EMPTY";
    case SlotState::kReady:
      return "READY";
    case SlotState::kUpdating:
      return "UPDATING " + std::to_string(std::clamp(view.progress, 0, 100)) + " %";
    case SlotState::kOk:
      return "OK";
    case SlotState::kFailed:
      return "FAILED";
    case SlotState::kBusy:
      return "IN USE ELSEWHERE";
    case SlotState::kRecording:
      return "RECORDING";
  }
  return {};
}

std::optional<std::uint64_t> SlotElapsedMs(const SlotView& view, std::uint64_t nowMs) {
  if (view.state == SlotState::kUpdating) return nowMs > view.startedMs ? nowMs - view.startedMs : 0;
  if (view.updatesOk + view.updatesFailed == 0) return std::nullopt;
  return view.endedMs > view.startedMs ? view.endedMs - view.startedMs : 0;
}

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

void ThroughputMeter::Finished(std::uint64_t atMs, unsigned count) {
  for (unsigned i = 0; i < count; ++i) m_finished.push_back(atMs);
}

void ThroughputMeter::Forget(std::uint64_t nowMs) {
  while (!m_finished.empty() && m_finished.front() + kHourMs < nowMs) m_finished.pop_front();
}

unsigned ThroughputMeter::InLastHour(std::uint64_t nowMs) {
  Forget(nowMs);
  return static_cast<unsigned>(m_finished.size());
}

std::optional<unsigned> ThroughputMeter::PerHour(std::uint64_t nowMs) {
  const std::uint64_t span = std::min(nowMs > m_startMs ? nowMs - m_startMs : 0, kHourMs);
  if (span < kLeastMs) return std::nullopt;
  const std::uint64_t count = InLastHour(nowMs);
  return static_cast<unsigned>((count * kHourMs + span / 2) / span);
}

std::string ThroughputMeter::Basis(std::uint64_t nowMs) {
  const unsigned count = InLastHour(nowMs);
  const std::uint64_t ran = nowMs > m_startMs ? nowMs - m_startMs : 0;
  const std::string updates = std::to_string(count);
  if (ran < kLeastMs) return updates + " so far";
  if (ran >= kHourMs) return updates + " in the last hour";
  return updates + " in the last " + std::to_string(ran / 60000) + " min";
}

}  // namespace torv
