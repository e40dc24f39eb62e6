// The real clock's one promise to the device: a pause is never shorter than asked. Each pause is
// measured on the thread that makes it, with steady_clock and with the clock's own NowMs, over many
// pauses, so that a wake-up that comes a little early (a lead learned too large, a signal, a
// rounding) shows. Nothing here asserts how close to the asked length a pause ends: that is a
// matter of the machine's load, measured by bench/update_bench.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace torv {
namespace {

using Steady = std::chrono::steady_clock;

struct Shortfall {
  int count = 0;
  std::string first;  // the first short pause, for the failure message
};

// Makes the pauses `lengths` (in turn, `rounds` times) and records every one that ended early.
Shortfall PauseAndCheck(RealClock& clock, const std::vector<std::uint32_t>& lengths, int rounds) {
  Shortfall shortfall;
  for (int round = 0; round < rounds; ++round) {
    for (const std::uint32_t ms : lengths) {
      const std::uint64_t startMs = clock.NowMs();
      const Steady::time_point start = Steady::now();
      clock.SleepMs(ms);
      const Steady::duration lasted = Steady::now() - start;
      const std::uint64_t endMs = clock.NowMs();
      if (lasted >= std::chrono::milliseconds(ms) && endMs - startMs >= ms) continue;
      if (shortfall.count++ == 0) {
        shortfall.first =
            std::to_string(ms) + " ms pause lasted " +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(lasted).count()) +
            " us, NowMs moved " + std::to_string(endMs - startMs);
      }
    }
  }
  return shortfall;
}

TEST(RealClock, NoPauseOfAnyLengthEndsEarly) {
  RealClock clock;
  // The update's own lengths (1 and 2 ms dominate), a zero pause and a few longer ones.
  const Shortfall shortfall = PauseAndCheck(clock, {2, 1, 2, 0, 3, 2, 10, 1, 5, 2}, 60);
  EXPECT_EQ(shortfall.count, 0) << shortfall.first;
}

TEST(RealClock, NoPauseEndsEarlyWhileMoreThreadsPauseThanTheMachineHasProcessors) {
  // Crowded, every thread's wake-ups come late and far apart, so each learns a large lead; the lead
  // must never turn into a short pause.
  const unsigned threads = 4 * std::max(1U, std::thread::hardware_concurrency());
  std::vector<Shortfall> results(threads);
  std::vector<std::thread> pausing;
  for (unsigned t = 0; t < threads; ++t) {
    pausing.emplace_back([&results, t] {
      RealClock clock;
      results[t] = PauseAndCheck(clock, {1, 2, 1, 3}, 40);
    });
  }
  for (std::thread& thread : pausing) thread.join();
  for (unsigned t = 0; t < threads; ++t)
    EXPECT_EQ(results[t].count, 0) << "thread " << t << ": " << results[t].first;
}

std::atomic<int> g_signalsCaught{0};
void CountSignal(int) { g_signalsCaught.fetch_add(1); }

TEST(RealClock, SignalsDoNotCutAPauseShort) {
  // A handler without SA_RESTART: a signal ends the kernel's sleep at once with EINTR.
  struct sigaction action {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  g_signalsCaught.store(0);

  std::atomic<bool> done{false};
  Shortfall shortfall;
  std::thread pausing([&shortfall, &done] {
    RealClock clock;
    shortfall = PauseAndCheck(clock, {2, 3, 1, 2}, 50);
    done.store(true);
  });
  const pthread_t target = pausing.native_handle();
  while (!done.load()) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(700));
  }
  pausing.join();
  ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);

  EXPECT_EQ(shortfall.count, 0) << shortfall.first;
  // The pauses really were interrupted, many times over.
  EXPECT_GT(g_signalsCaught.load(), 100);
}

}  // namespace
}  // namespace torv
