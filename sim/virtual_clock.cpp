/*
 * Moves virtual time by atomic steps, with no real waiting; a mutex guards only the pause log.
 */
#include "sim/virtual_clock.h"

namespace torv::sim {

void VirtualClock::SleepMs(std::uint32_t ms) {
  const std::uint64_t start = now_.fetch_add(ms);
  if (!recording_.load()) return;
  const std::lock_guard<std::mutex> lock(logMutex_);
  pauses_.push_back(Pause{start, ms});
}

void VirtualClock::AdvanceToMs(std::uint64_t targetMs) {
  std::uint64_t current = now_.load();
  // A failed exchange reloads current, so the loop also ends when another thread has already
  // reached the target.
  while (current < targetMs && !now_.compare_exchange_weak(current, targetMs)) {
  }
}

std::vector<Pause> VirtualClock::Pauses() const {
  const std::lock_guard<std::mutex> lock(logMutex_);
  return pauses_;
}

void VirtualClock::ClearPauses() {
  const std::lock_guard<std::mutex> lock(logMutex_);
  pauses_.clear();
}

}  // namespace torv::sim
