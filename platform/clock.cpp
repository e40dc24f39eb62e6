#include "platform/clock.h"

#include <sys/prctl.h>

#include <chrono>
#include <thread>

namespace torv {

namespace {

// How long before the end of a pause the sleeping thread wakes to wait out the rest on the clock.
// The kernel wakes a sleeper some 50 to 120 us late here; an update makes some ten thousand 2 ms
// pauses, so sleeping them out whole would add 3 to 6 % to every update.
constexpr auto kSpinTail = std::chrono::microseconds(200);

}  // namespace

std::uint64_t RealClock::NowMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void RealClock::SleepMs(std::uint32_t ms) {
  thread_local const bool tightSlack = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  static_cast<void>(tightSlack);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (std::chrono::milliseconds(ms) > kSpinTail) std::this_thread::sleep_until(deadline - kSpinTail);
  // Never shorter than asked: the device counts on every pause being at least this long.
  while (std::chrono::steady_clock::now() < deadline) {
  }
}

}  // namespace torv
