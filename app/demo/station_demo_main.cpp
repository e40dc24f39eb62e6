// torv-station-demo: the station window on eight emulated devices (station_demo.h). Without a
// display, or with --headless, it runs without the window and prints what happens.
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/tool/command_line.h"
#include "app/demo/station_demo.h"
#include "app/station/station_window_app.h"
#include "app/tool/torv_write_eeprom_mp_app.h"
#include "sim/scaled_clock.h"
#include "torv/version.h"

namespace {

// The moment worth a picture: results of each kind on the grid (the pulled-out device's slot empty
// again) while others still update.
bool MiddleOfTheRun(const torv::StationWindow& window) {
  int ok = 0;
  int failed = 0;
  int pulled = 0;
  int updating = 0;
  for (const torv::StationTile* tile : window.Tiles()) {
    const QString state = tile->StateText();
    ok += state == QLatin1String("OK") ? 1 : 0;
    failed += state == QLatin1String("FAILED") && !tile->DeviceGone() ? 1 : 0;
    pulled += tile->DeviceGone() ? 1 : 0;
    updating += state.startsWith(QLatin1String("UPDATING")) ? 1 : 0;
  }
  return ok >= 1 && failed >= 1 && pulled >= 1 && updating >= 2;
}

}  // namespace

int main(int argc, char** argv) {
  const torv::QtOptionSplit qt = torv::SplitQtOptions(argc, argv);
  torv::StationDemoOptions options;
  std::string error;
  if (!qt.error.empty() || !torv::ParseStationDemoCommandLine(qt.rest, options, error)) {
    std::fprintf(stderr, "torv-station-demo: %s\n%s", qt.error.empty() ? error.c_str() : qt.error.c_str(),
                 torv::StationDemoUsage().c_str());
    return torv::STATION_EXIT_USAGE;
  }
  if (options.help) {
    std::fputs(torv::StationDemoUsage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("torv-station-demo %s\n", torv::PROGRAM_VERSION);
    return 0;
  }
  if (options.headless || !torv::HasDisplay(qt.platform)) {
    if (!options.screenshot.empty()) {
      std::fprintf(stderr, "torv-station-demo: --screenshot needs a display (or -platform offscreen)\n");
      return torv::STATION_EXIT_USAGE;
    }
    return torv::RunStationDemoHeadless(options, stdout, stderr);
  }

  const std::string recordPath = torv::DemoRecordPath(options, error);
  if (recordPath.empty()) {
    std::fprintf(stderr, "torv-station-demo: %s\n", error.c_str());
    return torv::STATION_EXIT_FAILED;
  }
  std::unique_ptr<torv::Clock> clock;
  if (options.fast) {
    clock = std::make_unique<torv::sim::ScaledClock>(torv::DEMO_FAST_FACTOR);
  } else {
    clock = std::make_unique<torv::RealClock>();
  }
  torv::StationDemoBench bench(*clock);
  torv::QueuedStationEvents events;
  bench.Platform().SetHotplugCallback([&events](bool arrived, const std::string& port) {
    events.Push(torv::DeviceChange{arrived, port});
  });

  torv::StationCommandLine line;
  line.ports = torv::DemoSlots();
  line.logPath = recordPath;
  torv::StationWindowWiring wiring;
  wiring.program = torv::Program::kStationDemo;
  wiring.station.platform = &bench.Platform();
  wiring.station.clock = clock.get();
  wiring.events = &events;
  wiring.customerIdText = "00";
  wiring.beforeRun = [&](torv::Station&, torv::StationWindow& window) {
    std::fputs(bench.Plan().c_str(), stdout);
    std::printf("demo: records go to %s\n", recordPath.c_str());
    std::fflush(stdout);
    bench.ScheduleArrivals();
    if (options.screenshot.empty()) return;
    auto* camera = new QTimer(&window);
    QObject::connect(camera, &QTimer::timeout, &window, [&window, camera, &options] {
      if (!MiddleOfTheRun(window)) return;
      camera->stop();
      const bool saved = window.grab().save(QString::fromStdString(options.screenshot), "PNG");
      std::printf("demo: screenshot %s %s\n", saved ? "saved to" : "could not be saved to",
                  options.screenshot.c_str());
      std::fflush(stdout);
      QApplication::exit(saved ? 0 : 1);
    });
    camera->start(torv::StationWindow::kRefreshMs);
  };
  return torv::RunStationWindow(line, qt, wiring);
}
