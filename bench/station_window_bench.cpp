// How responsive the station window stays while its slots update: the lateness of a 10 ms timer on
// the window's event loop while N emulated devices update at once in real time (N = 0 is the idle
// window). The window redraws its tiles from the slots' views every 100 ms on the same loop, so
// its own work shows in the figures too. Qt's offscreen platform unless a display is named.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/emulated_bus.h"
#include "station/station.h"
#include "ui/station_window.h"

namespace {

constexpr int kTickMs = 10;
// The idle window is watched this long.
constexpr int kIdleMs = 10000;

// Takes a copy, so the caller's samples keep their order. The rank is rounded to the nearest
// index: for 11 values, 0.99 gives 9.9 + 0.5 = 10.4, so index 10, the largest. No values give 0.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_WindowTimerLatency(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/torv-station-window-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::vector<double> lateMs;
  double wallMs = 0;
  for (auto _ : state) {
    torv::bench::EmulatedBus bus(devices);
    torv::StationOptions options;
    options.recordPath = std::string(dir) + "/updates.jsonl";
    options.customerIdText = "00";
    // The timed part begins with StartAllPresent, and the wait for kReady before it needs slots
    // that have not started updating.
    options.autoStart = false;
    const torv::StationWiring wiring = bus.Wiring();
    {
      torv::Station station(options, wiring);
      bus.Route(station);
      std::string error;
      if (!station.Start(error)) {
        state.SkipWithError(error.c_str());
        break;
      }
      // Declared after the station, so it is destroyed first, while the station it was given still
      // exists.
      torv::StationWindow window(station, bus.clock, nullptr,
                                 torv::StationWindowOptions{"bench", "", options.recordPath});
      window.show();
      QEventLoop loop;
      const auto ready = [&] {
        const auto views = station.Views();
        // The size is compared as well because all_of is true for an empty list, which would pass
        // before any slot appeared.
        return views.size() == devices && std::all_of(views.begin(), views.end(), [](const auto& v) {
                 return v.state == torv::SlotState::kReady;
               });
      };
      while (!ready()) QApplication::processEvents(QEventLoop::AllEvents, 10);

      const auto start = std::chrono::steady_clock::now();
      // The first gap is counted from before StartAllPresent, so the time that call holds this
      // thread shows in the first sample.
      auto last = start;
      QTimer tick;
      tick.setTimerType(Qt::PreciseTimer);
      tick.setInterval(kTickMs);
      QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        // Lateness is against the previous tick, not a fixed schedule: gaps of 13 ms and then 8 ms
        // give 3 and -2, so samples can be negative.
        lateMs.push_back(std::chrono::duration<double, std::milli>(now - last).count() - kTickMs);
        last = now;
        // With devices, the run lasts until the window's own count has caught up, not just until
        // the station is idle.
        const bool done = devices == 0 ? now - start > std::chrono::milliseconds(kIdleMs)
                                       : station.Idle() && window.OkCountText().toULong() == devices;
        if (done) loop.quit();
      });
      station.StartAllPresent();
      tick.start();
      loop.exec();
      wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      state.SetIterationTime(wallMs / 1000.0);
      if (window.OkCountText().toULong() != devices) state.SkipWithError("an update failed");
      window.close();
      bus.Unroute();
    }
  }
  state.counters["ticks"] = static_cast<double>(lateMs.size());
  state.counters["late_p50_ms"] = Percentile(lateMs, 0.50);
  state.counters["late_p99_ms"] = Percentile(lateMs, 0.99);
  // The end iterator of an empty vector must not be dereferenced.
  state.counters["late_max_ms"] = lateMs.empty() ? 0 : *std::max_element(lateMs.begin(), lateMs.end());
  state.counters["wall_ms"] = wallMs;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_WindowTimerLatency)
    ->Arg(0)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    // Must precede the QApplication constructor, which picks the platform. The last argument 0
    // keeps a value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  }
  // Qt removes the arguments it recognises from argc and argv, so the benchmark library then
  // parses only the rest.
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
