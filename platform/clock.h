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

// Wall time (the monotonic clock, as steady_clock). A pause sleeps in the kernel until a little
// before its end, by what each thread learns of its own wake-up lateness, and waits out the rest on
// the clock: never shorter than asked, seldom much longer, and no processor kept busy while it waits.
class RealClock final : public Clock {
 public:
  std::uint64_t NowMs() override;
  void SleepMs(std::uint32_t ms) override;
};

}  // namespace torv
