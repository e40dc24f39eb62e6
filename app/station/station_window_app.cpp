/*
 * Carries one process from its start checks to its exit status, in a fixed order where a failing
 * step returns early. A missing display or a web server that does not start gives
 * STATION_EXIT_FAILED, unusable options give STATION_EXIT_USAGE, and a window that is already open
 * gives STATION_EXIT_OK. The station, the web server and the window are locals built in that
 * order, so each outlives the ones that were handed a reference to it. The same `error` string
 * carries the reason from each step that can fail.
 */
#include "app/station/station_window_app.h"

#include <QApplication>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/common/customization_slots.h"
#include "app/common/program_file.h"
#include "app/common/qt_messages.h"
#include "app/common/single_instance.h"
#include "app/station/service_link.h"
#include "app/station/station_outputs_cli.h"
#include "app/tool/torv_write_eeprom_mp_app.h"
#include "ui/torv_write_eeprom_mp_dlg.h"

namespace torv {

int RunStationWindow(const StationCommandLine& line, const QtOptionSplit& qt, StationWindowWiring& wiring) {
  const char* const name = ProgramName(wiring.program);
  std::string applicationName = RunningProgramName();
  if (applicationName.empty()) applicationName = name;
  InstallQtMessageFilter(applicationName);
  // This comes before the application object because Qt ends the process itself when it cannot
  // reach a display, and the hint about --headless would never be printed.
  if (!HasDisplay(qt.platform)) {
    std::fprintf(stderr,
                 "%s: no display: set DISPLAY or WAYLAND_DISPLAY for the station window, or run it "
                 "with --headless or --once\n",
                 name);
    return STATION_EXIT_FAILED;
  }

  // QApplication keeps pointers into its command line for its whole life.
  std::vector<std::string> arguments{qt.rest.empty() ? std::string(name) : qt.rest.front()};
  arguments.insert(arguments.end(), qt.qtArguments.begin(), qt.qtArguments.end());
  std::vector<char*> argv;
  // From here `arguments` must not grow or change: argv points into its strings, and a
  // reallocation would leave those pointers dangling.
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // Counted before the closing null is added: a name and two Qt options give argc 3, with argv[3]
  // null.
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  std::optional<QApplication> application;
  MakeApplication(application, argc, argv.data(), applicationName);

  UnscrambleCustomizationSlots();
  const DialogCustomization customization = CustomizationFor(wiring.program);
  SingleInstanceGuard guard(name, CustomizedTitle());
  if (guard.Acquire() == SingleInstanceGuard::Outcome::kAnotherRuns) {
    // Not silent: someone who starts a station and sees no new window must learn why.
    std::fprintf(stderr, "%s: a station window of yours is already open; it was brought to the front\n",
                 name);
    return STATION_EXIT_OK;
  }

  StationOptions options;
  std::string error;
  if (!StationOptionsFor(line, wiring.customerIdText, "", options, error)) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return STATION_EXIT_USAGE;
  }
  // What result hooks print and what goes wrong with them: the journal under systemd, else stderr.
  options.outputs.sink = [journal = UnderJournal()](const OutputLine& said) {
    SayOutputLine(said, journal, [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  };
  options.packageLog = [name](const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", name, text.c_str());
  };
  Station station(options, wiring.station);
  // A log that cannot be written leaves the window up with the reason across it, and no update.
  if (!station.Start(error)) {
    std::fprintf(stderr, "%s: no update is started: %s\n", name, error.c_str());
  }
  if (line.updatePresent) station.StartAllPresent();
  // Stays null without --listen. With it, a server that cannot start ends the run, unlike a failed
  // Start above, which leaves the window up.
  std::shared_ptr<StationWebServer> web;
  if (!line.listen.empty()) {
    web = StartStationWeb(line, options, station, *wiring.station.clock, error);
    if (!web) {
      std::fprintf(stderr, "%s: %s\n", name, error.c_str());
      station.ShutdownNow();
      return STATION_EXIT_FAILED;
    }
  }

  StationWindow window(
      station, *wiring.station.clock, wiring.events,
      StationWindowOptions{customization.title, customization.notice, options.recordPath, line.fullscreen});
  // The window is the connection's context object, so Qt drops the connection when the window is
  // destroyed before the guard. A minimized window is restored first, since raise() alone does not
  // bring it back.
  QObject::connect(&guard, &SingleInstanceGuard::RaiseRequested, &window, [&window] {
    if (window.isMinimized()) window.showNormal();
    window.raise();
    window.activateWindow();
  });
  if (wiring.beforeRun) wiring.beforeRun(station, window);
  window.Present();
  QApplication::exec();
  // Our hold on the web server goes first, because it was given the station that is shut down
  // next.
  web.reset();
  station.ShutdownNow();
  // A record error turns the status into a failure even when the window was closed normally.
  return station.RecordError().empty() ? STATION_EXIT_OK : STATION_EXIT_FAILED;
}

}  // namespace torv
