// The station's command line: `--headless` (one line per slot event until SIGINT/SIGTERM) and
// `--once` (update what is there now, wait, summarize, exit with a status scripts can test).
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "station/station.h"
#include "station/station_events.h"

namespace torv {

inline constexpr int STATION_EXIT_OK = 0;         // every update ended "Update OK!"
inline constexpr int STATION_EXIT_FAILED = 1;     // some update failed, or the station could not run
inline constexpr int STATION_EXIT_USAGE = 2;      // bad command line or configuration
inline constexpr int STATION_EXIT_NO_DEVICE = 3;  // --once found no device to update

struct StationCommandLine {
  enum class Mode { kWindow, kHeadless, kOnce };
  Mode mode = Mode::kWindow;
  std::vector<SlotConfig> ports;  // from --port, else from the configuration file
  std::string configPath;         // --config; empty: the default place
  std::string logPath;            // --log; empty: the default place
  bool updatePresent = false;
  bool autoStart = true;
  std::uint32_t settleMs = 1000;
  bool help = false;
  bool version = false;
  bool fullscreen = false;  // the window fills the screen (read across a room)
};

// Parses the options (getopt_long). False with a one-line reason for a bad command line.
bool ParseStationCommandLine(int argc, char** argv, StationCommandLine& line, std::string& error);
// "LABEL=PORT" with a label of 1 to 32 printable characters and a port as sysfs names it.
bool ParsePortAssignment(std::string_view text, SlotConfig& slot, std::string& error);
// $XDG_CONFIG_HOME/torv-station/ports.conf, else ~/.config/torv-station/ports.conf.
std::string DefaultPortsConfigPath();
// One LABEL=PORT per line; blank lines and lines starting with # are skipped. A missing file is no
// error (and no ports). False with the file, line and reason otherwise.
bool ReadPortsConfig(const std::string& path, std::vector<SlotConfig>& configured, std::string& error);
std::string StationUsage(const char* program);

// The station's options for a command line: the slots (--port, else the ports file), auto start,
// settle delay, record path (--log, else the default), host (empty: this machine's name), version.
// False with a one-line reason when the ports file cannot be read.
bool StationOptionsFor(const StationCommandLine& line, const std::string& customerIdText,
                       const std::string& host, StationOptions& options, std::string& error);

// "summary: 6 updated OK, 2 failed, 8 slots" and one line per slot with its last result.
void PrintStationSummary(FILE* out, const std::vector<SlotView>& views);

struct StationCliWiring {
  StationWiring station;
  StationEvents* events = nullptr;
  FILE* out = stdout;
  FILE* err = stderr;
  std::string customerIdText;
  std::string host;  // empty: the machine's host name
  // Sees every slot event after it has been printed (on slot threads; must not block).
  std::function<void(const SlotEvent&)> observer;
};

// Runs --headless or --once to the end (--headless: until a stop request); prints the summary
// when it ends and returns the exit status.
int RunStationCli(const StationCommandLine& line, StationCliWiring& wiring);

}  // namespace torv
