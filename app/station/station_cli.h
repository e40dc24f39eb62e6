// The station's command line: `--headless` (one line per slot event until SIGINT, SIGTERM or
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

#include "app/station/ports_config.h"
#include "platform/clock.h"
#include "station/station.h"
#include "station/station_events.h"

namespace torv {

class StationWebServer;

inline constexpr int STATION_EXIT_OK = 0;         // every update ended "Update OK!", or stopped as asked
inline constexpr int STATION_EXIT_FAILED = 1;     // an update failed, a record was not written, or the
                                                  // station could not run (no udev, no record log)
inline constexpr int STATION_EXIT_USAGE = 2;      // bad command line or ports file
inline constexpr int STATION_EXIT_NO_DEVICE = 3;  // --once found no device to update (within --wait)
// How long --once --wait may wait for the first device.
inline constexpr std::uint32_t STATION_MAX_WAIT_SECONDS = 86400;

struct StationCommandLine {
  enum class Mode { kWindow, kHeadless, kOnce };
  Mode mode = Mode::kWindow;
  std::vector<SlotConfig> ports;  // from --port, else from the configuration file
  std::string configPath;         // --config; empty: the default place
  std::string logPath;            // --log; empty: the default place
  bool updatePresent = false;
  bool autoStart = true;
  std::uint32_t settleMs = 1000;
  std::uint32_t waitSeconds = 0;  // --once: how long to wait for the first device (station clock)
  bool listDevices = false;       // list the HID interfaces as torv-updater --list-devices does
  bool help = false;
  bool version = false;
  bool fullscreen = false;               // the window fills the screen (read across a room)
  std::string listen;                    // --listen [ADDR:]PORT: serve the page, API and metrics; empty: off
  std::vector<std::string> listenHosts;  // --listen-host NAME: more names the page is reached by
  std::optional<std::string> recordsDb;  // --records-db CONNINFO: ship the records to PostgreSQL
  std::vector<std::pair<std::string, std::string>> tags;  // --tag KEY=VALUE, in order; a key once
  bool createSchema = false;     // --create-schema: make or upgrade the database's record tables, then exit
  ResultOutputsOptions outputs;  // --on-result, --post-results, --post-secret-file, --post-ca-file
  std::string packagesDir;       // --packages DIR: choose each unit's image from the packages there
  std::string keysDir;           // --keys DIR: the trusted public keys; empty: the default
  bool trustUnsigned = false;    // --trust-unsigned: a package without a signature file is used
};

// The trusted keys' directory when --packages is given without --keys: the service's
// /etc/torv-station/keys (its configuration directory's keys/), else keys/ beside the ports file.
std::string DefaultKeysDir(const StationCommandLine& line);

// "KEY=VALUE": a key of 1 to 32 letters, digits, '_', '-' or '.', a value of at most 64 bytes of
// UTF-8 without control characters. False with the reason.
bool ParseRecordTag(std::string_view text, std::pair<std::string, std::string>& tag, std::string& error);

// The options torv-station and its demo share, each checked as it is given; false with the reason.
// --listen [ADDR:]PORT
bool ParseListenOption(const char* value, std::string& listen, std::string& error);
// --listen-host NAME: a name given again is taken once; at most MAX_LISTEN_HOSTS.
bool AddListenHostOption(const char* value, std::vector<std::string>& hosts, std::string& error);
// --records-db CONNINFO: refused when it holds a password.
bool ParseRecordsDbOption(const char* value, std::optional<std::string>& recordsDb, std::string& error);
// --tag KEY=VALUE: a key given again takes the later value; at most RECORD_MAX_TAGS.
bool AddRecordTag(const char* value, std::vector<std::pair<std::string, std::string>>& tags,
                  std::string& error);

// Parses the options (getopt_long). False with a one-line reason for a bad command line (without
// the program's name: CommandLineErrorText adds it and the pointer to --help).
bool ParseStationCommandLine(int argc, char** argv, StationCommandLine& line, std::string& error);
std::string StationUsage(const char* program);

// The station's options for a command line: the slots (--port, else the ports file: the one
// --config names, which must be there, or the default one, which may be missing), auto start,
// settle delay, record path (--log, else the default), host (empty: this machine's name), version.
// False with a one-line reason when the ports file cannot be read or is wrong.
bool StationOptionsFor(const StationCommandLine& line, const std::string& customerIdText,
                       const std::string& host, StationOptions& options, std::string& error);

// One line naming the configured ports that this machine does not have now (AbsentPorts), for
// the start; empty when it has them all.
std::string AbsentPortsNote(const std::vector<SlotConfig>& slots, const std::string& sysfsRoot);

// "8 slots, 6 OK, 2 failed, 0 updating[, N records waiting for the database]": the service's status.
std::string StationStatusText(const StationState& state);

// "summary: 6 updated OK, 2 failed, 8 slots" and one line per slot with its last result.
void PrintStationSummary(FILE* out, const StationState& state);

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
