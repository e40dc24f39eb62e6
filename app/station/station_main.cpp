// torv-station: updates every device of ours on the station's USB ports, one slot per port, and
// keeps a record of every unit. With a display it shows the station window; --headless and --once
// run without one.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/station/create_schema.h"
#include "app/station/linux_station_events.h"
#include "app/station/station_cli.h"
#include "app/station/station_settings.h"
#include "app/common/customization_slots.h"
#include "app/station/station_device_list.h"
#include "app/common/option_errors.h"
#include "platform/clock.h"
#include "platform/linux_hid_platform.h"
#include "torv/version.h"

#ifdef TORV_STATION_WINDOW
#include "app/station/station_window_app.h"
#include "app/tool/command_line.h"
#endif

namespace {

constexpr const char* kName = "torv-station";
constexpr const char* kSysfs = "/sys";

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: every thread the station (and Qt) starts leaves the stop signals to the
  // signalfd.
  torv::BlockStopSignals();
  torv::UnscrambleCustomizationSlots();

#ifdef TORV_STATION_WINDOW
  // Qt's own options are the window's; the station's parser reads the rest.
  const torv::QtOptionSplit qt = torv::SplitQtOptions(argc, argv);
  std::vector<std::string> restText = qt.rest;
  std::vector<char*> rest;
  rest.reserve(restText.size() + 1);
  for (std::string& argument : restText) rest.push_back(argument.data());
  rest.push_back(nullptr);
  const int restCount = static_cast<int>(rest.size()) - 1;
  char** const arguments = rest.data();
  const char* const qtNote = torv::QT_OPTIONS_NOTE;
  if (!qt.error.empty()) {
    std::fputs(torv::CommandLineErrorText(kName, qt.error).c_str(), stderr);
    return torv::STATION_EXIT_USAGE;
  }
#else
  const int restCount = argc;
  char** const arguments = argv;
  const char* const qtNote = "";
#endif

  torv::StationCommandLine line;
  std::string error;
  if (!torv::ParseStationCommandLineWithSettings(restCount, arguments, line, error)) {
    std::fputs(torv::CommandLineErrorText(kName, error).c_str(), stderr);
    return torv::STATION_EXIT_USAGE;
  }
  if (line.help) {
    std::fputs(torv::StationUsage(kName).c_str(), stdout);
    std::fputs(qtNote, stdout);
    return 0;
  }
  if (line.version) {
    std::printf("%s %s\n", kName, torv::PROGRAM_VERSION);
    return 0;
  }
  if (line.listDevices) {
    torv::LinuxHidPlatform bus;
    return torv::PrintStationDeviceList(line, bus, stdout, stderr);
  }
  if (line.createSchema) return torv::RunCreateSchema(line, stdout, stderr);
#ifndef TORV_STATION_WINDOW
  if (line.mode == torv::StationCommandLine::Mode::kWindow) {
    std::fprintf(stderr, "%s: this build has no station window; use --headless or --once\n", kName);
    return torv::STATION_EXIT_USAGE;
  }
#endif

  torv::LinuxStationEvents events;
  if (!events.Start(error)) {
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return torv::STATION_EXIT_FAILED;
  }
  torv::LinuxHidPlatform bus;
  torv::RealClock clock;
  torv::StationWiring station;
  station.platform = &bus;
  // Each slot gets a backend of its own: its own handle table, and a shutdown that wakes its reads.
  station.makeSlotPlatform = [] { return std::make_unique<torv::LinuxHidPlatform>(); };
  station.clock = &clock;

#ifdef TORV_STATION_WINDOW
  if (line.mode == torv::StationCommandLine::Mode::kWindow) {
    // The window reads the ports itself; here they are only checked, so that a wrong ports file
    // ends the program before a window opens, and ports this machine lacks are named once.
    torv::StationOptions options;
    if (!torv::StationOptionsFor(line, "", "", options, error)) {
      std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
      return torv::STATION_EXIT_USAGE;
    }
    const std::string absent = torv::AbsentPortsNote(options.configured, kSysfs);
    if (!absent.empty()) std::printf("%s: %s\n", kName, absent.c_str());
    std::fflush(stdout);
    torv::StationWindowWiring wiring;
    wiring.program = torv::Program::kStation;
    wiring.station = station;
    wiring.events = &events;
    wiring.customerIdText = torv::CustomizedCustomerIdText();
    return torv::RunStationWindow(line, qt, wiring);
  }
#endif
  torv::StationCliWiring wiring;
  wiring.station = station;
  wiring.events = &events;
  wiring.customerIdText = torv::CustomizedCustomerIdText();
  wiring.sysfsRoot = kSysfs;
  return torv::RunStationCli(line, wiring);
}
