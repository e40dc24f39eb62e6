// torv-station: updates every device of ours on the station's USB ports, one slot per port, and
// keeps a record of every unit. --headless and --once run without a window.
#include <cstdio>
#include <memory>
#include <string>

#include "app/customization_slots.h"
#include "platform/clock.h"
#include "platform/linux_hid_platform.h"
#include "station/linux_station_events.h"
#include "station/station_cli.h"
#include "torv/version.h"

int main(int argc, char** argv) {
  // Before any thread: every thread the station starts leaves SIGINT/SIGTERM to the signalfd.
  torv::BlockStopSignals();
  torv::UnscrambleCustomizationSlots();

  torv::StationCommandLine line;
  std::string error;
  if (!torv::ParseStationCommandLine(argc, argv, line, error)) {
    std::fprintf(stderr, "torv-station: %s\n%s", error.c_str(), torv::StationUsage("torv-station").c_str());
    return torv::STATION_EXIT_USAGE;
  }
  if (line.help) {
    std::fputs(torv::StationUsage("torv-station").c_str(), stdout);
    return 0;
  }
  if (line.version) {
    std::printf("torv-station %s\n", torv::PROGRAM_VERSION);
    return 0;
  }
  if (line.mode == torv::StationCommandLine::Mode::kWindow) {
    std::fprintf(stderr, "torv-station: this build has no station window; use --headless or --once\n");
    return torv::STATION_EXIT_USAGE;
  }

  torv::LinuxStationEvents events;
  if (!events.Start(error)) {
    std::fprintf(stderr, "torv-station: %s\n", error.c_str());
    return torv::STATION_EXIT_FAILED;
  }
  torv::LinuxHidPlatform bus;
  torv::RealClock clock;
  torv::StationCliWiring wiring;
  wiring.station.platform = &bus;
  // Each slot gets a backend of its own: its own handle table, and a shutdown that wakes its reads.
  wiring.station.makeSlotPlatform = [] { return std::make_unique<torv::LinuxHidPlatform>(); };
  wiring.station.clock = &clock;
  wiring.events = &events;
  wiring.customerIdText = torv::CustomizedCustomerIdText();
  return torv::RunStationCli(line, wiring);
}
