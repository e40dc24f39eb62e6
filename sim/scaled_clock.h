// Real time running `factor` times faster: a 5000 ms read time-out lasts 5000 / factor ms on the
// wall. For tests of several threads that wait on one another in time (station slots, each with
// its own dialog thread, worker and timers), where virtual time has no single thread to move it
// on. Every pause still lasts at least its share of wall time, so the order of events is kept.
#pragma once
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace torv::sim {

class ScaledClock final : public torv::Clock {
 public:
  explicit ScaledClock(std::uint32_t factor) : m_factor(factor == 0 ? 1 : factor) {}

  std::uint64_t NowMs() override {
    const auto elapsed = std::chrono::steady_clock::now() - m_origin;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return static_cast<std::uint64_t>(us) * m_factor / 1000U;
  }
  void SleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(WallTimeOf(ms)); }
  std::chrono::microseconds WallTimeOf(std::uint64_t ms) override {
    return std::chrono::microseconds(ms * 1000 / m_factor);
  }
  std::uint64_t Factor() const { return m_factor; }

 private:
  const std::uint64_t m_factor;
  const std::chrono::steady_clock::time_point m_origin = std::chrono::steady_clock::now();
};

}  // namespace torv::sim
