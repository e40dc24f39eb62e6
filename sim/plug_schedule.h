// The plug changes a device has asked for (the disconnect and re-connect of a restart), kept in time
// order for a front that carries them out at their times. Not thread-safe: the front's lock covers it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/emulated_device.h"

namespace torv::sim {

class PlugSchedule {
 public:
  // Moves every change the device has asked for into the schedule; equal times keep their order.
  void TakeFrom(EmulatedDevice& device) {
    PlugRequest request;
    while (device.TakePlugRequest(request)) {
      const auto at = std::upper_bound(m_pending.begin(), m_pending.end(), request.atMs,
                                       [](std::uint64_t ms, const PlugRequest& p) { return ms < p.atMs; });
      m_pending.insert(at, request);
    }
  }
  // When the next change is due, if one is waiting.
  std::optional<std::uint64_t> NextAtMs() const {
    if (m_pending.empty()) return std::nullopt;
    return m_pending.front().atMs;
  }
  // Takes the first change out when it is due by `nowMs`.
  std::optional<PlugRequest> PopDue(std::uint64_t nowMs) {
    if (m_pending.empty() || m_pending.front().atMs > nowMs) return std::nullopt;
    const PlugRequest due = m_pending.front();
    m_pending.erase(m_pending.begin());
    return due;
  }
  void Clear() { m_pending.clear(); }

 private:
  std::vector<PlugRequest> m_pending;  // sorted by time, stable
};

}  // namespace torv::sim
