// What the look at a unit before its erase costs, on the emulator in real time, one unit at a time:
// the station's update written without a check (as before), a unit found already current, one
// that differs early (another release: its firmware information block), and one that differs only
// in its last byte (the whole image read, then the update). The figures are each case's wall time
// against the update without a check: a current unit's as a ratio (goal at most 0.55), the others'
// as the time the check added (goal at most 0.5 s for an early difference).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/emulated_bus.h"
#include "bench/process_usage.h"
#include "image/embedded_image.h"
#include "image/image_tags.h"
#include "station/station.h"

namespace {

enum class Unit { kWrittenWithoutCheck, kCurrent, kDiffersEarly, kDiffersInTheLastByte };

double g_withoutCheckMs = 0;

// What the station leaves in a unit: the built-in image with its marker.
void HoldImage(torv::sim::EmulatedDevice& device) {
  torv::WorkingImage image{};
  torv::PrepareImage(image, torv::EmbeddedImage());
  std::copy(image.begin(), image.begin() + static_cast<long>(torv::IMAGE_SIZE), device.Mtp().Bytes().begin());
}

void Arrange(torv::sim::EmulatedDevice& device, Unit unit) {
  if (unit == Unit::kWrittenWithoutCheck) return;  // old firmware: a full update
  HoldImage(device);
  auto& cells = device.Mtp().Bytes();
  if (unit == Unit::kDiffersEarly) {
    // Another release: the version in the firmware information block.
    const std::string_view bytes(reinterpret_cast<const char*>(cells.data()), torv::IMAGE_SIZE);
    const std::size_t tag = bytes.find(torv::FW_INFO_TAG);
    cells[tag == std::string_view::npos ? 100 : tag + torv::TAG_LENGTH] ^= 0x01;
  } else if (unit == Unit::kDiffersInTheLastByte) {
    cells[torv::IMAGE_SIZE - 1] ^= 0x01;
  }
}

void BM_CheckBeforeErase(benchmark::State& state) {
  const auto unit = static_cast<Unit>(state.range(0));
  char dir[] = "/tmp/torv-check-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  double wallMs = 0;
  torv::SlotState ended = torv::SlotState::kEmpty;
  for (auto _ : state) {
    torv::bench::PauseCountingClock clock;
    torv::sim::EmulatedDevice device;
    device.GetTranscript().SetEnabled(false);
    Arrange(device, unit);
    torv::sim::EmulatedHidPlatform platform(clock);
    platform.AttachDevice(device);
    platform.StartEventThread();
    torv::StationOptions options;
    options.recordPath = std::string(dir) + "/updates.jsonl";
    options.customerIdText = "00";
    options.alwaysWrite = unit == Unit::kWrittenWithoutCheck;
    torv::StationWiring wiring;
    wiring.platform = &platform;
    wiring.clock = &clock;
    {
      torv::Station station(options, wiring);
      std::atomic<unsigned> results{0};
      station.SetEventSink([&results](const torv::SlotEvent& event) {
        if (event.kind != torv::SlotEventKind::kResult) return;
        results.fetch_add(1);
        results.notify_all();
      });
      platform.SetHotplugCallback(
          [&station](bool arrived, const std::string& port) { station.DeviceChanged(arrived, port); });
      std::string error;
      if (!station.Start(error)) {
        state.SkipWithError(error.c_str());
        break;
      }
      while (station.Views().empty() || !station.Idle())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const auto start = std::chrono::steady_clock::now();
      station.StartAllPresent();
      results.wait(0);
      wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      state.SetIterationTime(wallMs / 1000.0);
      ended = station.Views().at(0).state;
      platform.SetHotplugCallback(nullptr);
    }
    platform.StopEventThread();
  }
  std::error_code ignored;  // a directory that will not go is left behind, nothing more
  std::filesystem::remove_all(dir, ignored);
  const torv::SlotState expected = unit == Unit::kCurrent ? torv::SlotState::kCurrent : torv::SlotState::kOk;
  if (ended != expected) state.SkipWithError("the unit did not end as this case expects");
  state.counters["wall_ms"] = wallMs;
  if (unit == Unit::kWrittenWithoutCheck) {
    g_withoutCheckMs = wallMs;
  } else if (g_withoutCheckMs > 0) {
    if (unit == Unit::kCurrent) {
      state.counters["over_update"] = wallMs / g_withoutCheckMs;
    } else {
      state.counters["added_ms"] = wallMs - g_withoutCheckMs;
    }
  }
  state.counters["load_1min"] = torv::bench::LoadAverage();
}

// 0: written without a check, 1: current, 2: differs early, 3: differs in the last byte. The first
// runs first: the others are measured against it.
BENCHMARK(BM_CheckBeforeErase)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
