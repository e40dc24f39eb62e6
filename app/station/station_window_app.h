// Start-up of the station's window, shared by torv-station and its demo: Qt's messages and the
// display check as the tool has them, the application object, the per-user single-instance guard,
// then the station (started before the window shows) and its window until the window closes.
#pragma once
#include <functional>
#include <string>

#include "app/tool/command_line.h"
#include "station/station.h"
#include "app/station/station_cli.h"
#include "station/station_events.h"
#include "ui/station_window.h"

namespace torv {

struct StationWindowWiring {
  Program program = Program::kStation;
  StationWiring station;
  StationEvents* events = nullptr;  // device changes and stop requests; taken by the window
  std::string customerIdText;
  // Called with the started station and its window, before the event loop runs.
  std::function<void(Station&, StationWindow&)> beforeRun;
};

// Runs the window to its end; returns the exit status (STATION_EXIT_*). `qt` carries Qt's options
// from the command line; `line` the station's.
int RunStationWindow(const StationCommandLine& line, const QtOptionSplit& qt, StationWindowWiring& wiring);

}  // namespace torv
