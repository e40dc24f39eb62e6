#include "platform/clock.h"

#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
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

// Threads in the middle of a pause right now, across the process: a station's update workers spend
// nearly all their time there, so this counts the updates under way.
std::atomic<int> g_threadsPausing{0};

// The processors this process may run on.
int Processors() {
  static const int processors = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  }();
  return processors;
}

// How early a thread asks the kernel to wake it, learned from how late its own wake-ups come: the
// lead moves up a step after a wake-up later than the lead and down a step after one in time. A
// wake-up that comes early by the lead's error is waited out on the clock, one that comes late adds
// its lateness to the pause.
// - While no more threads pause than there are processors, the steps are equal and the lead
//   settles on the median lateness: a wake-up then comes close to its moment, the spread is small,
//   and the spin costs a microsecond or two a pause (how the tool's update stays within 1 % of the
//   protocol's pauses).
// - With more, the late tail is mostly a thread waiting for a processor, which spinning cannot
//   shorten and which every spin lengthens for the others: a median aimed at that tail has each
//   wake-up spin for tens of microseconds, and the spins feed the lateness they chase. The lead
//   then settles on the tenth percentile, the wake-ups that found a processor free, so that nine in
//   ten come late by the spread and only the quickest spin.
// Each case keeps a lead of its own, since the lateness differs. A rare long delay moves a lead by
// one step only.
class WakeLead {
 public:
  WakeLead() {
    // The default slack of 50 us would add that much to every pause; this is per thread.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }

  // Sleeps until the lead before `deadlineNs`; returns at once when that is already past.
  void SleepNear(std::int64_t deadlineNs, bool crowded) {
    std::int64_t& leadNs = m_leadNs[crowded ? 1 : 0];
    const std::int64_t targetNs = deadlineNs - leadNs;
    if (targetNs <= MonotonicNs()) return;
    const timespec target{static_cast<time_t>(targetNs / kNsPerS), static_cast<long>(targetNs % kNsPerS)};
    int error = 0;
    do {
      error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
    } while (error == EINTR);
    if (error != 0) return;  // the caller waits out the rest on the clock
    const bool late = MonotonicNs() - targetNs > leadNs;
    // Crowded: half a step up when late and four and a half down when in time settle where one
    // wake-up in ten is in time.
    const std::int64_t stepNs =
        !crowded ? (late ? kStepNs : -kStepNs) : (late ? kStepNs / 2 : -9 * kStepNs / 2);
    leadNs = std::clamp(leadNs + stepNs, std::int64_t{0}, kMaxLeadNs);
  }

 private:
  // Small next to the lateness seen here (tens of microseconds), and still enough to find the
  // median within some tens of pauses of a thread's start or of a change in the machine's load.
  static constexpr std::int64_t kStepNs = 1 * kNsPerUs;
  // A median lateness beyond this means a machine short of processors: spinning would take one
  // from the threads waiting for it.
  static constexpr std::int64_t kMaxLeadNs = 100 * kNsPerUs;

  std::int64_t m_leadNs[2] = {50 * kNsPerUs, 50 * kNsPerUs};
};

}  // namespace

std::uint64_t RealClock::NowMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void RealClock::SleepMs(std::uint32_t ms) {
  thread_local WakeLead lead;
  const std::int64_t deadlineNs = MonotonicNs() + static_cast<std::int64_t>(ms) * kNsPerMs;
  const bool crowded = g_threadsPausing.fetch_add(1, std::memory_order_relaxed) >= Processors();
  lead.SleepNear(deadlineNs, crowded);
  // Never shorter than asked: the device counts on every pause being at least this long.
  while (MonotonicNs() < deadlineNs) {
  }
  g_threadsPausing.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace torv
