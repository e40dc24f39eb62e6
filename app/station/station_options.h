// The station's options: the command line (getopt_long) and what it makes of them, shared by
// torv-station, its window and its demo; station.conf is read into the same struct.
#pragma once
#include <getopt.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/station/ports_config.h"
#include "station/station.h"

namespace torv {

inline constexpr int STATION_EXIT_OK = 0;         // every update ended "Update OK!", or stopped as asked
inline constexpr int STATION_EXIT_FAILED = 1;     // an update failed, a record was not written, or the
                                                  // station could not run (no udev, no record log)
inline constexpr int STATION_EXIT_USAGE = 2;      // bad command line or ports file
inline constexpr int STATION_EXIT_NO_DEVICE = 3;  // --once found no device to update (within --wait)
inline constexpr int STATION_EXIT_NOT_CURRENT =
    4;  // --once --verify: a unit held another image or was unreadable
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
  bool alwaysWrite = false;      // --always-write[=yes|no]: write every unit without a check
  bool verify = false;           // --verify: read and compare every unit, write none
};

// The trusted keys' directory when --packages is given without --keys: the service's
// /etc/torv-station/keys (its configuration directory's keys/), else keys/ beside the ports file.
std::string DefaultKeysDir(const StationCommandLine& line);
// The trusted keys' directory of this command line: --keys, else DefaultKeysDir.
std::string KeysDirFor(const StationCommandLine& line);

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

// The options torv-station and its demo both take (the page, the database, the result outputs, the
// packages): one table and one place that reads them, whichever program's fields they go to.
struct SharedStationOptionFields {
  std::string& listen;
  std::vector<std::string>& listenHosts;
  std::optional<std::string>& recordsDb;
  std::vector<std::pair<std::string, std::string>>& tags;
  ResultOutputsOptions& outputs;
  std::string& packagesDir;
  std::string& keysDir;
  bool& trustUnsigned;
};
// `own` (a program's own long options, without the closing zero entry) followed by the shared ones
// and the closing entry. The shared ones' values start at SHARED_STATION_OPTION_FIRST, above any
// program's own.
inline constexpr int SHARED_STATION_OPTION_FIRST = 1000;
std::vector<option> WithSharedStationOptions(std::initializer_list<option> own);
// Reads `option` (a getopt_long result) into `into` when it is a shared one; `taken` says whether
// it was. False with the reason when its value is refused.
bool TakeSharedStationOption(int option, const char* value, const SharedStationOptionFields& into,
                             bool& taken, std::string& error);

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

}  // namespace torv
