/*
 * Turns the station's figures into words, keys and rates for its readers: a line on the firmware
 * packages, a fixed key for a refusal's reason, cumulative duration buckets, and finished updates
 * per hour. ThroughputMeter keeps one time for each finished update; PerHour and Basis both count
 * through InLastHour, which first drops times over an hour old, so even reading changes the meter.
 * Nothing here locks, so callers must keep concurrent use apart.
 */
#include "station/station_state.h"

#include <algorithm>

namespace torv {

std::string PackagesText(const StationState& state) {
  if (!state.packagesUsed) return {};
  std::string text;
  if (state.trustUnsigned)
    text =
        "UNSIGNED PACKAGES ARE TRUSTED (--trust-unsigned): a package without a valid signature is used as it "
        "is.\n";
  text += "firmware packages: ";
  if (state.packages.empty()) text += "none usable";
  // A line a person reads: the first few by name, then how many more.
  constexpr std::size_t kNamed = 4;
  for (std::size_t i = 0; i < state.packages.size() && i < kNamed; ++i) {
    const PackageInUse& package = state.packages[i];
    text += (i == 0 ? "" : ", ") + package.name + " " + package.version +
            (package.keyId.empty() ? " (unsigned)" : "");
  }
  // Six packages give four names and " and 2 more".
  if (state.packages.size() > kNamed)
    text += " and " + std::to_string(state.packages.size() - kNamed) + " more";
  if (state.updatesRefused > 0)
    text += "; " + std::to_string(state.updatesRefused) + (state.updatesRefused == 1 ? " unit" : " units") +
            " refused";
  if (!state.packageRefusals.empty())
    text += "; " + std::to_string(state.packageRefusals.size()) +
            (state.packageRefusals.size() == 1 ? " file refused: " : " files refused, the first: ") +
            state.packageRefusals.front();
  if (!state.packagesError.empty()) text += "; " + state.packagesError;
  return text;
}

std::size_t SlotStateIndex(SlotState state) {
  // A state missing from ALL_SLOT_STATES would give SLOT_STATE_COUNT, one past the end of an array
  // such as byState.
  return static_cast<std::size_t>(std::find(ALL_SLOT_STATES.begin(), ALL_SLOT_STATES.end(), state) -
                                  ALL_SLOT_STATES.begin());
}

const char* RefusalKind(std::string_view reason) {
  // The key hangs on the wording of the reason: a text reworded without its match here is counted
  // as "no-match".
  if (reason.starts_with("more than one released image")) return "ambiguous";
  if (reason.find("this slot is pinned to") != std::string_view::npos) return "pinned";
  if (reason.find("is for I2C memory") != std::string_view::npos) return "memory";
  return "no-match";
}

void DurationHistogram::Observe(double seconds) {
  if (seconds < 0) seconds = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    // 15.5 s raises the buckets from 16 up to 600; 700 s raises none and shows only in m_count and
    // m_sum.
    if (seconds <= kBounds[i]) ++m_buckets[i];
  }
  ++m_count;
  m_sum += seconds;
}

void ThroughputMeter::Finished(std::uint64_t atMs, unsigned count) {
  // Times must not go backwards from call to call, since Forget looks only at the front.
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
  // Adding half the span rounds to the nearest: 7 updates in 25 minutes are 16.8 an hour, given as
  // 17.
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
