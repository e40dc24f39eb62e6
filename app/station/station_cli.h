// The station without a window: `--headless` (one line per slot event until SIGINT, SIGTERM or
// SIGHUP) and `--once` (update what is there now, or what comes within --wait, wait for the
// updates, summarize, exit with a status scripts can test).
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/station_options.h"
#include "platform/clock.h"
#include "station/station.h"
#include "station/station_events.h"

namespace torv {

class StationWebServer;

struct StationCliWiring {
  StationWiring station;
  StationEvents* events = nullptr;
  FILE* out = stdout;
  FILE* err = stderr;
  std::string customerIdText;
  std::string host;       // empty: the machine's host name
  std::string sysfsRoot;  // "/sys" for the real bus: configured ports it lacks are named at start;
                          // empty: no such check (emulated buses)
  // Sees every slot event after it has been printed (on the thread that prints them).
  std::function<void(const SlotEvent&)> observer;
  // Slot events go to the journal (unset: when the output is stdout and stdout is the journal).
  std::optional<bool> journal;
  // How many progress events may wait for the output before more are dropped (and counted).
  std::size_t eventBacklog = 256;
};

// Serves the station's page, API and metrics at line.listen ("[ADDR:]PORT"), answering requests
// that name the station by a loopback name, the listen address or one of line.listenHosts, with the
// units done last and serial histories from options.recordPath; null with the reason when it
// cannot. Stop it (let it go) before the station goes. Shared, so that a file that cannot see the
// server's header (a Qt one: its `slots` is a macro there) may still hold and drop it.
std::shared_ptr<StationWebServer> StartStationWeb(const StationCommandLine& line,
                                                  const StationOptions& options, Station& station,
                                                  Clock& clock, std::string& error);

// Runs --headless or --once to the end (--headless: until a stop request); prints the summary
// when it ends and returns the exit status.
int RunStationCli(const StationCommandLine& line, StationCliWiring& wiring);

}  // namespace torv
