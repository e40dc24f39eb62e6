// torv-station-demo: the station window on eight emulated devices (station_demo.h). Without a
// display, or with --headless, it runs without the window and prints what happens.
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <map>
#include <memory>

#include "app/common/option_errors.h"
#include "app/demo/station_demo.h"
#include "app/station/linux_station_events.h"
#include "app/station/station_window_app.h"
#include "app/tool/command_line.h"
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
  // One pass sorts the tiles into counts by their text and by whether the device is gone.
  for (const torv::StationTile* tile : window.Tiles()) {
    const QString state = tile->StateText();
    ok += state == QLatin1String("OK") ? 1 : 0;
    // A tile whose device was pulled out counts under pulled even when it reads FAILED, so one
    // slot cannot meet both conditions. The OK count has no such exclusion.
    failed += state == QLatin1String("FAILED") && !tile->DeviceGone() ? 1 : 0;
    pulled += tile->DeviceGone() ? 1 : 0;
    // A prefix match, so that whatever follows the word on the tile does not matter.
    updating += state.startsWith(QLatin1String("UPDATING")) ? 1 : 0;
  }
  // Tiles reading OK, FAILED, one with its device gone and two UPDATING give 1, 1, 1 and 2, which
  // is enough. With only one still updating the answer is false.
  return ok >= 1 && failed >= 1 && pulled >= 1 && updating >= 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread, as in torv-station: the stop signals go to the demo's signalfd.
  torv::BlockStopSignals();
  // Qt's own options are taken out first: the demo's parser sees only qt.rest, and qt itself goes
  // on to the display check and the window.
  const torv::QtOptionSplit qt = torv::SplitQtOptions(argc, argv);
  torv::StationDemoOptions options;
  std::string error = qt.error;
  // An error from the split skips the parser, so the first reason found is the one printed.
  if (!error.empty() || !torv::ParseStationDemoCommandLine(qt.rest, options, error)) {
    std::fputs(torv::CommandLineErrorText("torv-station-demo", error).c_str(), stderr);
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
  // Decided before the record path, the bench or the window is set up, since the headless run
  // needs none of what follows. An explicit --headless together with --screenshot is a usage error
  // even when a display exists.
  if (options.headless || !torv::HasDisplay(qt.platform)) {
    if (!options.screenshot.empty()) {
      std::fprintf(stderr, "torv-station-demo: --screenshot needs a display (or -platform offscreen)\n");
      return torv::STATION_EXIT_USAGE;
    }
    return torv::RunStationDemoHeadless(options, stdout, stderr);
  }

  // An empty path is the failure signal, and the reason is then in error.
  const std::string recordPath = torv::DemoRecordPath(options, error);
  if (recordPath.empty()) {
    std::fprintf(stderr, "torv-station-demo: %s\n", error.c_str());
    return torv::STATION_EXIT_FAILED;
  }
  // The bench and the station use this clock by reference or pointer, so it is declared ahead of
  // them and lives until main returns.
  std::unique_ptr<torv::Clock> clock;
  if (options.fast) {
    clock = std::make_unique<torv::sim::ScaledClock>(torv::DEMO_FAST_FACTOR);
  } else {
    clock = std::make_unique<torv::RealClock>();
  }
  // Stays empty without a packages directory, and the bench is then built with no identities.
  std::vector<torv::package::ProductIdentity> identities;
  if (!options.packagesDir.empty() &&
      !torv::DemoPackageIdentities(options.packagesDir, options.keysDir, options.trustUnsigned, identities,
                                   error)) {
    std::fprintf(stderr, "torv-station-demo: %s\n", error.c_str());
    return torv::STATION_EXIT_FAILED;
  }
  torv::StationDemoBench bench(*clock, identities);
  torv::QueuedStationEvents events;
  // Plugging in and out becomes an entry in the same queue that the window receives through
  // wiring.events.
  bench.Platform().SetHotplugCallback([&events](bool arrived, const std::string& port) {
    events.Push(torv::DeviceChange{arrived, port});
  });
  torv::StopSignalForwarder stopSignals;
  // A stop signal, blocked at the top of main, becomes a stop request in the event queue. This
  // runs before the window is built, so a failure here ends the demo without showing one.
  if (!stopSignals.Start([&events] { events.RequestStop(); }, error)) {
    std::fprintf(stderr, "torv-station-demo: %s\n", error.c_str());
    return torv::STATION_EXIT_FAILED;
  }

  // Filled in by hand from the demo's options instead of being parsed, with the emulated slots as
  // its ports.
  torv::StationCommandLine line;
  line.ports = torv::DemoSlots();
  line.logPath = recordPath;
  line.fullscreen = options.fullscreen;
  line.listen = options.listen;
  line.listenHosts = options.listenHosts;
  line.recordsDb = options.recordsDb;
  line.tags = options.tags;
  line.outputs = options.outputs;
  line.packagesDir = options.packagesDir;
  line.keysDir = options.keysDir;
  line.trustUnsigned = options.trustUnsigned;
  torv::StationWindowWiring wiring;
  wiring.program = torv::Program::kStationDemo;
  wiring.station.platform = &bench.Platform();
  wiring.station.clock = clock.get();
  wiring.events = &events;
  wiring.customerIdText = "00";
  // What the slots show when the window closes, for the exit status.
  std::map<std::string, torv::DemoSlotOutcome> outcomes;
  bool screenshotSaved = false;
  // The hook captures locals of main by reference, which holds because RunStationWindow is called
  // from main while they are all alive.
  wiring.beforeRun = [&](torv::Station& station, torv::StationWindow& window) {
    // The results are copied out while the station still exists, because they are judged only
    // after RunStationWindow has returned. With the window as context object, the connection ends
    // when the window does.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &window, [&station, &outcomes] {
      for (const torv::SlotView& view : station.Views()) {
        // The record error becomes a count of 0 or 1: a slot showing any record error text adds 1,
        // however many records failed.
        outcomes[view.label] =
            torv::DemoSlotOutcome{view.updatesOk, view.updatesFailed, view.recordError.empty() ? 0U : 1U,
                                  view.updatesRefused, view.unitsCurrent};
      }
    });
    std::fputs(bench.Plan().c_str(), stdout);
    std::printf("demo: records go to %s\n", recordPath.c_str());
    // Flushed so that the plan is visible before the run even when stdout is a pipe or a file.
    std::fflush(stdout);
    // Comes after the hotplug callback is set, so the first arrival already reaches the queue.
    bench.ScheduleArrivals();
    if (options.screenshot.empty()) return;
    auto* camera = new QTimer(&window);
    QObject::connect(camera, &QTimer::timeout, &window, [&window, camera, &options, &screenshotSaved] {
      // The timer keeps firing until the moment comes. If the window closes before that, no
      // picture is taken and screenshotSaved stays false, which ends as STATION_EXIT_FAILED.
      if (!MiddleOfTheRun(window)) return;
      // Stopped before the grab, so the picture is taken once.
      camera->stop();
      screenshotSaved = window.grab().save(QString::fromStdString(options.screenshot), "PNG");
      std::printf("demo: screenshot %s %s\n", screenshotSaved ? "saved to" : "could not be saved to",
                  options.screenshot.c_str());
      std::fflush(stdout);
      // exit(), not quit(): quit() asks the window to close, and it asks the operator first while
      // slots are updating.
      QApplication::exit(screenshotSaved ? 0 : 1);
    });
    camera->start(torv::StationWindow::kRefreshMs);
  };
  const int status = torv::RunStationWindow(line, qt, wiring);
  // A failure of the window run itself takes precedence over the picture and the slot outcomes.
  if (status != torv::STATION_EXIT_OK) return status;
  // The picture is taken in the middle of the run by design: then the picture is the outcome.
  if (!options.screenshot.empty()) return screenshotSaved ? torv::STATION_EXIT_OK : torv::STATION_EXIT_FAILED;
  return torv::DemoWentAsIntended(outcomes, !options.packagesDir.empty()) ? torv::STATION_EXIT_OK
                                                                          : torv::STATION_EXIT_FAILED;
}
