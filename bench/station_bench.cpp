// N emulated devices updated at once by the station, in real time: wall time of the whole batch
// against one device's, CPU time per device update (the whole process: slots, workers and the
// emulated devices), and memory per slot. Each device starts in
// normal firmware, so every update goes through prepare, both erase rounds and the restart.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/emulated_bus.h"
#include "bench/process_usage.h"
#include "station/station.h"

namespace {

using torv::bench::CpuSeconds;

double HeapBytes() { return static_cast<double>(mallinfo2().uordblks); }

// Wall time of one device's update, measured once and shared by every size, and the pauses it made.
double g_singleWallMs = 0;
std::vector<std::uint32_t> g_singlePauses;

void BM_StationUpdatesAtOnce(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  char dir[] = "/tmp/torv-station-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  double wallMs = 0;
  double cpu = 0;
  double pauses = 0;
  double heapPerSlot = 0;
  std::vector<std::uint32_t> pauseLengths;
  for (auto _ : state) {
    torv::bench::EmulatedBus bus(devices);
    if (devices == 1) bus.clock.KeepLengths();
    torv::StationOptions options;
    options.recordPath = std::string(dir) + "/updates.jsonl";
    options.customerIdText = "00";
    const torv::StationWiring wiring = bus.Wiring();
    {
      const double heapBefore = HeapBytes();
      torv::Station station(options, wiring);
      std::string error;
      if (!bus.StartStation(station, error)) {
        state.SkipWithError(error.c_str());
        break;
      }
      heapPerSlot = (HeapBytes() - heapBefore) / static_cast<double>(devices);

      const double cpuBefore = CpuSeconds();
      const std::uint64_t pausesBefore = bus.clock.Pauses();
      const auto start = std::chrono::steady_clock::now();
      station.StartAllPresent();
      bus.WaitForResults(devices);
      wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      cpu = CpuSeconds() - cpuBefore;
      pauses = static_cast<double>(bus.clock.Pauses() - pausesBefore);
      pauseLengths = bus.clock.Lengths();
      state.SetIterationTime(wallMs / 1000.0);
      for (const torv::SlotView& view : station.Views()) {
        if (view.state != torv::SlotState::kOk) state.SkipWithError("an update failed");
      }
      bus.Unroute();
    }
  }
  if (devices == 1) {
    g_singleWallMs = wallMs;
    g_singlePauses = pauseLengths;
  }
  state.counters["wall_ms"] = wallMs;
  state.counters["vs_one_device"] = g_singleWallMs > 0 ? wallMs / g_singleWallMs : 0;
  state.counters["cpu_ms_per_update"] = cpu * 1000.0 / static_cast<double>(devices);
  state.counters["pauses_per_update"] = pauses / static_cast<double>(devices);
  state.counters["cpu_us_per_pause"] = pauses > 0 ? cpu * 1e6 / pauses : 0;
  state.counters["heap_kib_per_slot"] = heapPerSlot / 1024.0;
  state.counters["load_1min"] = torv::bench::LoadAverage();
  std::error_code ignored;  // a directory left in /tmp is no reason to fail the benchmark
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_StationUpdatesAtOnce)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor under the CPU figures above: one thread making the one-device update's pauses, of the
// same lengths in the same order, on the real clock and with nothing between them. What a pause
// costs is the machine's (on a virtual machine, waking from idle is dear); an update cannot cost
// less than its pauses.
void BM_UpdatePausesAlone(benchmark::State& state) {
  if (g_singlePauses.empty()) {
    state.SkipWithError("needs the one-device case of BM_StationUpdatesAtOnce first");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    torv::RealClock clock;
    double cpuBefore = 0;
    std::thread pauser([&] {
      cpuBefore = CpuSeconds();
      for (const std::uint32_t ms : g_singlePauses) clock.SleepMs(ms);
      cpu = CpuSeconds() - cpuBefore;
    });
    pauser.join();
  }
  state.counters["cpu_ms"] = cpu * 1000.0;
  state.counters["cpu_us_per_pause"] = cpu * 1e6 / static_cast<double>(g_singlePauses.size());
  state.counters["load_1min"] = torv::bench::LoadAverage();
}
BENCHMARK(BM_UpdatePausesAlone)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
