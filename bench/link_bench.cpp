// One register access round trip through the link, the command reports and the emulated platform
// (virtual time, transcript off), and the heap allocations it makes.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "link/command_reports.h"
#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "sim/virtual_clock.h"
#include "torv/identifiers.h"

namespace {

void BM_RegisterReadRoundTrip(benchmark::State& state) {
  torv::sim::VirtualClock clock;
  torv::sim::DeviceOptions options;
  options.inputIntervalMs = 0;
  torv::sim::EmulatedDevice device(options);
  device.GetTranscript().SetEnabled(false);
  torv::sim::EmulatedHidPlatform platform(clock);
  platform.AttachDevice(device);
  torv::DeviceLink link(platform, clock);
  if (!torv::OpenHidDevice(link, torv::PRODUCT_VID, torv::PRODUCT_PID, &link.reportedInputLen,
                           &link.reportedOutputLen)) {
    state.SkipWithError("no device");
    return;
  }
  std::uint8_t tag = torv::SEQ_START;
  std::uint32_t value = 0;
  // Warm up: the first exchanges may size the emulator's queues.
  for (int i = 0; i < 100; ++i) torv::RegisterAccess(link, 0x80007C14, &value, true, tag);
  const std::size_t before = torv::bench::g_allocations.load();
  for (auto _ : state) {
    const bool answered = torv::RegisterAccess(link, 0x80007C14, &value, true, tag);
    torv::AdvanceSeq(tag);
    benchmark::DoNotOptimize(answered);
  }
  const std::size_t allocations = torv::bench::g_allocations.load() - before;
  state.counters["allocs_per_access"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RegisterReadRoundTrip);

}  // namespace

BENCHMARK_MAIN();
