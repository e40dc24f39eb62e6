/*
 * Checks the virtual clock by arithmetic on simulated milliseconds, first from one thread and then
 * from four. Sleeping moves the time and logs a pause, while advancing moves the time alone. A
 * logged pause holds its start and length, so the expected entries follow from the order of the
 * calls.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sim/virtual_clock.h"

namespace torv::sim {
namespace {

TEST(VirtualClock, SleepLogsPausesAndAdvanceDoesNot) {
  VirtualClock clock(100);
  clock.SleepMs(10);
  clock.AdvanceMs(5000);
  clock.SleepMs(50);
  clock.AdvanceToMs(6000);
  clock.AdvanceToMs(10);  // the past: no effect
  EXPECT_EQ(clock.NowMs(), 6000U);
  // The second pause starts at 100 + 10 + 5000 = 5110: the advance is not logged but still counts.
  EXPECT_EQ(clock.Pauses(), (std::vector<Pause>{{100, 10}, {5110, 50}}));

  clock.SetRecording(false);
  clock.SleepMs(7);
  EXPECT_EQ(clock.NowMs(), 6007U);
  EXPECT_EQ(clock.Pauses().size(), 2U);

  clock.ClearPauses();
  EXPECT_TRUE(clock.Pauses().empty());
}

TEST(VirtualClock, ConcurrentSleepsLoseNoTimeAndNoPause) {
  VirtualClock clock;
  constexpr int kThreads = 4;
  constexpr int kSleeps = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&clock] {
      for (int i = 0; i < kSleeps; ++i) clock.SleepMs(3);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clock.NowMs(), 3U * kThreads * kSleeps);
  const auto pauses = clock.Pauses();
  ASSERT_EQ(pauses.size(), static_cast<std::size_t>(kThreads * kSleeps));
  // Each pause got a start time of its own.
  std::vector<bool> seen(3U * kThreads * kSleeps, false);
  for (const Pause& pause : pauses) {
    ASSERT_EQ(pause.startMs % 3, 0U);
    ASSERT_FALSE(seen[pause.startMs]);
    seen[pause.startMs] = true;
  }
}

}  // namespace
}  // namespace torv::sim
