// The one source of time of the engine: every pause and the link's read time-out go through it, so
// that tests can run on virtual time and assert the exact pause schedule of a command.
#pragma once
#include <chrono>
#include <cstdint>

namespace torv {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary, fixed origin; never goes back.
  virtual std::uint64_t NowMs() = 0;
  // A plain pause of the calling thread.
  virtual void SleepMs(std::uint32_t ms) = 0;
  // How long `ms` of this clock's time last on the wall, for waits that block a thread on a
  // condition with a time-out (a station slot's timers, the emulator's waits on real time).
  virtual std::chrono::microseconds WallTimeOf(std::uint64_t ms) { return std::chrono::milliseconds(ms); }
};

// Wall time: steady_clock and std::this_thread::sleep_for.
class RealClock final : public Clock {
 public:
  std::uint64_t NowMs() override;
  void SleepMs(std::uint32_t ms) override;
};

}  // namespace torv
