#include "platform/clock.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace torv {

namespace {

constexpr std::int64_t kNsPerUs = 1000;
constexpr std::int64_t kNsPerMs = 1000 * kNsPerUs;
constexpr std::int64_t kNsPerS = 1000 * kNsPerMs;

// The same clock as steady_clock, read as a plain count so that the deadline we sleep to is exactly
// the one we check against.
std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerS + now.tv_nsec;
}

// How early a thread asks the kernel to wake it, learned from how late its own wake-ups come: the
// lead moves a step up after a wake-up later than the lead and a step down after one in time, so it
// settles on the median lateness. A wake-up that comes early by the lead's error is waited out on
// the clock, one that comes late adds its lateness to the pause. Aiming higher (a high percentile
// or a running max) buys little: on a loaded machine the late tail is the thread waiting for a
// processor, which spinning only prolongs, and each microsecond of lead costs a microsecond of
// spinning on nearly every pause. A rare long delay moves the median one step only.
class WakeLead {
 public:
  WakeLead() {
    // The default slack of 50 us would add that much to every pause; this is per thread.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }

  // Sleeps until the lead before `deadlineNs`; returns at once when that is already past.
  void SleepNear(std::int64_t deadlineNs) {
    const std::int64_t targetNs = deadlineNs - m_leadNs;
    if (targetNs <= MonotonicNs()) return;
    const timespec target{static_cast<time_t>(targetNs / kNsPerS), static_cast<long>(targetNs % kNsPerS)};
    int error = 0;
    do {
      error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
    } while (error == EINTR);
    if (error != 0) return;  // the caller waits out the rest on the clock
    Learn(MonotonicNs() - targetNs);
  }

 private:
  // Small next to the lateness seen here (tens of microseconds), and still enough to find the
  // median within some tens of pauses of a thread's start.
  static constexpr std::int64_t kStepNs = 1 * kNsPerUs;
  // A median lateness beyond this means a machine short of processors: spinning would take one
  // from the threads waiting for it.
  static constexpr std::int64_t kMaxLeadNs = 100 * kNsPerUs;

  void Learn(std::int64_t lateNs) {
    m_leadNs = std::clamp(m_leadNs + (lateNs > m_leadNs ? kStepNs : -kStepNs), std::int64_t{0}, kMaxLeadNs);
  }

  std::int64_t m_leadNs = 50 * kNsPerUs;
};

}  // namespace

std::uint64_t RealClock::NowMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void RealClock::SleepMs(std::uint32_t ms) {
  thread_local WakeLead lead;
  const std::int64_t deadlineNs = MonotonicNs() + static_cast<std::int64_t>(ms) * kNsPerMs;
  lead.SleepNear(deadlineNs);
  // Never shorter than asked: the device counts on every pause being at least this long.
  while (MonotonicNs() < deadlineNs) {
  }
}

}  // namespace torv
