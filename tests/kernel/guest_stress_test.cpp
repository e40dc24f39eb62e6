// The enumeration race on the real backend: a device-change probe that never pauses, on its own
// thread, while the worker side connects again and again to the device that came back in update
// mode. Every search owns its snapshot, so neither side may make the other miss the device.
#include <atomic>
#include <thread>

#include "kernel/guest_support.h"
#include "link/command_reports.h"
#include "platform/clock.h"
#include "platform/linux_hid_platform.h"
#include "torv/identifiers.h"
#include "update/update_engine.h"

namespace torv::kernel {
namespace {

TEST(Stress, ProbingWithoutPauseNeverMakesTheWorkersConnectMissTheDevice) {
  sim::DeviceOptions options;
  options.identity = sim::Identity::kUpdateModeA;  // as after the restart: found at the fourth ID pair
  PluggedDevice plugged(options);
  ASSERT_TRUE(plugged.started);
  LinuxHidPlatform platform;
  ASSERT_FALSE(WaitForNode(platform, CHIP_VID, UPDATE_PID_A).empty());
  RealClock clock;
  test::RecordingDialog dialog;
  UpdateEngine engine(platform, clock, dialog);
  engine.m_workerOwnsLink.Store(true);  // as during an update: the probes keep off the worker's link

  // What one connect costs with no probe beside it, for the figure.
  constexpr int kAlone = 50;
  const auto aloneStart = SteadyClock::now();
  for (int i = 0; i < kAlone; ++i) {
    ASSERT_TRUE(Succeeded(engine.ConnectDevice()));
    CloseDevice(engine.m_link);
  }
  const double aloneMs = MsSince(aloneStart) / kAlone;

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> probes{0};
  std::atomic<std::uint64_t> probesAbsent{0};
  std::thread prober([&] {
    while (!stop.load()) {
      engine.ProbeUpdateMode();
      ++probes;
      if (!engine.m_updateModePresent.Load()) ++probesAbsent;
    }
  });

  constexpr int kConnects = 1000;
  int notFound = 0;
  int unanswered = 0;
  const auto start = SteadyClock::now();
  for (int i = 0; i < kConnects; ++i) {
    if (Failed(engine.ConnectDevice())) {
      ++notFound;
      continue;
    }
    // The link found must be the device itself, not a half-open leftover.
    std::uint32_t chipId = 0;
    if (!RegisterAccess(engine.m_link, REG_CHIP_ID, &chipId, true, engine.m_seq) ||
        chipId != EXPECTED_CHIP_ID) {
      ++unanswered;
    }
    AdvanceSeq(engine.m_seq);
    CloseDevice(engine.m_link);
  }
  const double elapsedMs = MsSince(start);
  stop.store(true);
  prober.join();

  EXPECT_EQ(notFound, 0);
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(probesAbsent.load(), 0U);
  EXPECT_GT(probes.load(), 0U);
  EXPECT_TRUE(dialog.Messages().empty());
  PrintFigure(
      "stress_connect connects=%d false_not_found=%d unanswered=%d probes=%llu probes_absent=%llu "
      "wall_s=%.1f connect_alone_ms=%.1f",
      kConnects, notFound, unanswered, static_cast<unsigned long long>(probes.load()),
      static_cast<unsigned long long>(probesAbsent.load()), elapsedMs / 1000.0, aloneMs);
}

}  // namespace
}  // namespace torv::kernel
