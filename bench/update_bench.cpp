// A whole MTP update on the emulator in real time, against the protocol floor (the sum of the
// pauses the update must make, taken from the clock's own record) and the CPU it costs the whole
// process; and the CPU the idle worker uses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/process_usage.h"
#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "tests/support/recording_dialog.h"
#include "update/messages.h"
#include "update/update_engine.h"

namespace {

// Real time, with the sum of every pause asked for and how much longer each pause took.
class PauseSumClock final : public torv::Clock {
 public:
  std::uint64_t NowMs() override { return m_real.NowMs(); }
  void SleepMs(std::uint32_t ms) override {
    const auto start = std::chrono::steady_clock::now();
    m_real.SleepMs(ms);
    const auto lasted = std::chrono::steady_clock::now() - start;
    const std::lock_guard lock(m_mutex);
    m_pausedMs += ms;
    m_lateNs.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(lasted - std::chrono::milliseconds(ms)).count());
  }
  std::uint64_t PausedMs() {
    const std::lock_guard lock(m_mutex);
    return m_pausedMs;
  }
  // Every pause's lateness in nanoseconds (negative: it ended early), in order.
  std::vector<std::int64_t> LateNs() {
    const std::lock_guard lock(m_mutex);
    return m_lateNs;
  }

 private:
  torv::RealClock m_real;
  std::mutex m_mutex;
  std::uint64_t m_pausedMs = 0;
  std::vector<std::int64_t> m_lateNs;
};

// The lateness of the pauses as counters: mean and percentiles in microseconds, and how many
// pauses ended early (there must be none).
void CountLateness(benchmark::State& state, std::vector<std::int64_t> lateNs) {
  if (lateNs.empty()) return;
  std::sort(lateNs.begin(), lateNs.end());
  const double sum = std::accumulate(lateNs.begin(), lateNs.end(), 0.0);
  auto percentile = [&lateNs](double p) {
    const auto at = static_cast<std::size_t>(p * static_cast<double>(lateNs.size() - 1));
    return static_cast<double>(lateNs[at]) / 1000.0;
  };
  state.counters["pauses"] = static_cast<double>(lateNs.size());
  state.counters["late_us_per_pause"] = sum / 1000.0 / static_cast<double>(lateNs.size());
  state.counters["late_us_p50"] = percentile(0.5);
  state.counters["late_us_p90"] = percentile(0.9);
  state.counters["late_us_p99"] = percentile(0.99);
  state.counters["short_pauses"] = static_cast<double>(
      std::count_if(lateNs.begin(), lateNs.end(), [](std::int64_t ns) { return ns < 0; }));
}

using torv::bench::CpuSeconds;

void BM_MtpUpdateRealTime(benchmark::State& state) {
  for (auto _ : state) {
    PauseSumClock clock;
    torv::sim::DeviceOptions options;
    options.identity = torv::sim::Identity::kUpdateModeA;  // no restart: the floor is all pauses
    options.inputIntervalMs = 0;
    torv::sim::EmulatedDevice device(options);
    device.GetTranscript().SetEnabled(false);
    torv::sim::EmulatedHidPlatform platform(clock);
    platform.AttachDevice(device);
    torv::test::RecordingDialog dialog;
    torv::UpdateEngine engine(platform, clock, dialog);
    engine.InitializeContext(torv::DEFAULT_CUSTOMER_ID);
    engine.ProbeUpdateMode();

    // Woken by the result rather than polling for it, so that the waiting costs no CPU of its own.
    std::atomic<bool> ended{false};
    dialog.OnMessage([&ended](const torv::test::ShownMessage&) {
      ended.store(true);
      ended.notify_all();
    });
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    engine.OnUpdate();
    ended.wait(false);
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double cpuMs = (CpuSeconds() - cpuBefore) * 1000.0;

    const auto texts = dialog.MessageTexts();
    if (texts.size() != 1 || texts[0] != torv::msg::UPDATE_OK) state.SkipWithError("update did not succeed");
    const auto floorMs = static_cast<double>(clock.PausedMs());
    state.counters["wall_ms"] = wallMs;
    state.counters["floor_ms"] = floorMs;
    state.counters["overhead_pct"] = 100.0 * (wallMs - floorMs) / floorMs;
    state.counters["wall_over_floor"] = wallMs / floorMs;
    state.counters["cpu_ms"] = cpuMs;
    CountLateness(state, clock.LateNs());
    state.counters["load_1min"] = torv::bench::LoadAverage();
  }
}
BENCHMARK(BM_MtpUpdateRealTime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkerIdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    torv::RealClock clock;
    torv::sim::EmulatedHidPlatform platform(clock);
    torv::test::RecordingDialog dialog;
    torv::UpdateEngine engine(platform, clock, dialog);
    engine.InitializeContext(torv::DEFAULT_CUSTOMER_ID);
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double used = CpuSeconds() - before;
    state.counters["idle_cpu_pct_of_core"] = 100.0 * used / 10.0;
  }
}
BENCHMARK(BM_WorkerIdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
