/*
 * Turns the station's arguments into a StationCommandLine, and that into the StationOptions a run
 * starts with. ParseStationCommandLine reads one option at a time and then checks which ones
 * exclude each other; options it has no case for go to TakeSharedStationOption, which writes
 * through references into the caller's fields. StationOptionsFor comes second: it reads the ports
 * file when no port was given, fills in defaults and checks the rules that need all options
 * together. A refusal returns false with the reason in `error`, and the caller does the printing.
 */
#include "app/station/station_options.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "app/common/option_errors.h"
#include "app/station/station_outputs_cli.h"
#include "app/station/web/listen_address.h"
#include "station/records/record_database.h"
#include "text/outside_text.h"
#include "torv/version.h"

namespace torv {
namespace {

constexpr std::uint32_t kMaxSettleMs = 600000;

// A whole number from 0 to `high`, in decimal digits only (no sign, no blanks).
bool ParseBounded(const char* text, unsigned long high, std::uint32_t& value) {
  // strtoul would skip leading blanks and take a sign, turning "-1" into a huge number, so the
  // first character must be a digit. This also refuses empty text.
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  // Three refusals: errno is set when the number overflows unsigned long, `end` stops short of the
  // terminator for text such as "10s", and the last test is the caller's limit. `value` keeps its
  // old content in each case.
  if (errno != 0 || *end != '\0' || parsed > high) return false;
  // The cast loses nothing as long as `high` itself fits in 32 bits.
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

std::string HostName() {
  // Zeroed, and gethostname is told of one byte less, so the name ends in a null byte even if it
  // had to be cut. A failure gives an empty name.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

// Splits at the first '=', so the value may hold more of them: "order=A=7" gives the key "order"
// and the value "A=7". `tag` is assigned only after both halves have passed.
bool ParseRecordTag(std::string_view text, std::pair<std::string, std::string>& tag, std::string& error) {
  const std::size_t equals = text.find('=');
  const std::string_view key = text.substr(0, equals);
  // Without an '=' the key above is the whole text, which might pass the character test; the
  // comparison with npos is what refuses it.
  const bool keyOk = equals != std::string_view::npos && !key.empty() && key.size() <= RECORD_TAG_KEY_MAX &&
                     std::all_of(key.begin(), key.end(), [](char c) {
                       // Plain comparisons keep the set the same in every locale, and a byte of a
                       // multi-byte UTF-8 character falls in none of the ranges.
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '_' || c == '-' || c == '.';
                     });
  if (!keyOk) {
    error = "--tag takes KEY=VALUE with a KEY of 1 to " + std::to_string(RECORD_TAG_KEY_MAX) +
            " letters, digits, '_', '-' or '.' (\"" + EchoText(text, 48) + "\")";
    return false;
  }
  // `equals` is a real position here, so this cannot run past the end: for "line=" it gives an
  // empty value.
  const std::string_view value = text.substr(equals + 1);
  TextFault fault;
  ScanShowableText(value, fault);
  // The limit counts bytes, not characters: a value made of two-byte letters reaches it with half
  // as many letters.
  if (value.size() > RECORD_TAG_VALUE_MAX || fault.kind != TextFault::Kind::kNone) {
    error = "--tag " + std::string(key) + ": the value has at most " + std::to_string(RECORD_TAG_VALUE_MAX) +
            " bytes of UTF-8 without control characters";
    return false;
  }
  tag = {std::string(key), std::string(value)};
  return true;
}

// The parsed address is only a check and is dropped. The text is what is kept, and StartStationWeb
// parses it again when it serves the page. A refused value leaves `listen` as it was.
bool ParseListenOption(const char* value, std::string& listen, std::string& error) {
  ListenAddress where;
  if (!ParseListenAddress(value, where, error)) {
    error.insert(0, "--listen: ");
    return false;
  }
  listen = value;
  return true;
}

bool AddListenHostOption(const char* value, std::vector<std::string>& hosts, std::string& error) {
  std::string name;
  if (!ParseListenHostName(value, name, error)) {
    error.insert(0, "--listen-host: ");
    return false;
  }
  // Looked up before the limit is tested, so repeating a known name succeeds even when the list is
  // full. The comparison uses the name as ParseListenHostName returned it, not as it was typed.
  if (std::find(hosts.begin(), hosts.end(), name) != hosts.end()) return true;
  if (hosts.size() == MAX_LISTEN_HOSTS) {
    error = "--listen-host: at most " + std::to_string(MAX_LISTEN_HOSTS) + " names";
    return false;
  }
  hosts.push_back(std::move(name));
  return true;
}

bool ParseRecordsDbOption(const char* value, std::optional<std::string>& recordsDb, std::string& error) {
  // Passwords come from ~/.pgpass, PGPASSFILE or the service file, never from here: a command line
  // is in every user's process list.
  if (!CheckConninfoForCommandLine(value, error)) {
    error.insert(0, "--records-db: ");
    return false;
  }
  // Each use replaces the one before, so the last connection string wins; a refused one changes
  // nothing.
  recordsDb = value;
  return true;
}

bool AddRecordTag(const char* value, std::vector<std::pair<std::string, std::string>>& tags,
                  std::string& error) {
  std::pair<std::string, std::string> tag;
  if (!ParseRecordTag(value, tag, error)) return false;
  // The same key again (the command line after the settings file): the later value wins.
  const auto same =
      std::find_if(tags.begin(), tags.end(), [&](const auto& known) { return known.first == tag.first; });
  // A known key is changed in place and adds no entry, so it is accepted even with the list full.
  // With a=1 and b=2 stored, a=3 leaves a=3, b=2 in that order.
  if (same != tags.end()) {
    same->second = tag.second;
  } else if (tags.size() == RECORD_MAX_TAGS) {
    error = "--tag: at most " + std::to_string(RECORD_MAX_TAGS) + " tags";
    return false;
  } else {
    tags.push_back(std::move(tag));
  }
  return true;
}

namespace {

// These numbers are returned by getopt_long beside the caller's own, so they must differ from its
// letters and from its numbers counted up from 256. A caller that tries its own cases first, as
// ParseStationCommandLine does, would otherwise hide a shared option.
enum SharedOption {
  kListen = SHARED_STATION_OPTION_FIRST,
  kListenHost,
  kRecordsDb,
  kTag,
  kOnResult,
  kPostResults,
  kPostSecretFile,
  kPostCaFile,
  kPackages,
  kKeys,
  kTrustUnsigned,
};

}  // namespace

std::vector<option> WithSharedStationOptions(std::initializer_list<option> own) {
  std::vector<option> options(own);
  // The all-zero entry must stay last, because getopt_long finds the end of the table by it. For
  // the same reason `own` must not bring one: the shared options behind it would never be found.
  options.insert(options.end(), {{"listen", required_argument, nullptr, kListen},
                                 {"listen-host", required_argument, nullptr, kListenHost},
                                 {"records-db", required_argument, nullptr, kRecordsDb},
                                 {"tag", required_argument, nullptr, kTag},
                                 {"on-result", required_argument, nullptr, kOnResult},
                                 {"post-results", required_argument, nullptr, kPostResults},
                                 {"post-secret-file", required_argument, nullptr, kPostSecretFile},
                                 {"post-ca-file", required_argument, nullptr, kPostCaFile},
                                 {"packages", required_argument, nullptr, kPackages},
                                 {"keys", required_argument, nullptr, kKeys},
                                 {"trust-unsigned", no_argument, nullptr, kTrustUnsigned},
                                 {nullptr, 0, nullptr, 0}});
  return options;
}

// Gives two answers: `taken` says whether the option is a shared one, the return value whether its
// value was good. An option unknown here returns true with `taken` false, so a caller has to look
// at both. `into` is const, but its members are references and the fields behind them are written.
bool TakeSharedStationOption(int option, const char* value, const SharedStationOptionFields& into,
                             bool& taken, std::string& error) {
  taken = true;
  switch (option) {
    case kListen:
      return ParseListenOption(value, into.listen, error);
    case kListenHost:
      return AddListenHostOption(value, into.listenHosts, error);
    case kRecordsDb:
      return ParseRecordsDbOption(value, into.recordsDb, error);
    case kTag:
      return AddRecordTag(value, into.tags, error);
    case kOnResult:
      return AddResultHookOption(value, into.outputs, error);
    case kPostResults:
      return ParsePostResultsOption(value, into.outputs, error);
    case kPostSecretFile:
      return ParseOutputFileOption("post-secret-file", value, into.outputs.postSecretFile, error);
    case kPostCaFile:
      return ParseOutputFileOption("post-ca-file", value, into.outputs.postCaFile, error);
    case kPackages:
    case kKeys:
      // getopt_long insists on a value, yet "--packages=" still delivers an empty one.
      // StationOptionsFor reads an empty directory as "not given", so it would be ignored without
      // a word. Whether the directory exists is not looked at here.
      if (value[0] == '\0') {
        error = std::string(option == kPackages ? "--packages" : "--keys") + " takes a directory";
        return false;
      }
      (option == kPackages ? into.packagesDir : into.keysDir) = value;
      return true;
    case kTrustUnsigned:
      into.trustUnsigned = true;
      return true;
    default:
      taken = false;
      return true;
  }
}

// On false, `line` may hold the options read before the bad one and should not be used.
bool ParseStationCommandLine(int argc, char** argv, StationCommandLine& line, std::string& error) {
  enum {
    // Starting at 256 keeps these clear of the character values used below and of the '?' and ':'
    // that getopt_long returns.
    kLog = 256,
    kConfig,
    kSettle,
    kNoAutoStart,
    kFullscreen,
    kWait,
    kListDevices,
    kCreateSchema,
    kAlwaysWrite,
    kVerify
  };
  // Built once, on the first call. The null third field of each entry makes getopt_long return the
  // fourth, which the switch below tells apart.
  static const std::vector<option> kOptions =
      WithSharedStationOptions({{"headless", no_argument, nullptr, 'H'},
                                {"once", no_argument, nullptr, 'o'},
                                {"wait", required_argument, nullptr, kWait},
                                {"port", required_argument, nullptr, 'p'},
                                {"log", required_argument, nullptr, kLog},
                                {"config", required_argument, nullptr, kConfig},
                                {"settle-ms", required_argument, nullptr, kSettle},
                                {"update-present", no_argument, nullptr, 'u'},
                                {"no-auto-start", no_argument, nullptr, kNoAutoStart},
                                {"fullscreen", no_argument, nullptr, kFullscreen},
                                {"list-devices", no_argument, nullptr, kListDevices},
                                {"create-schema", no_argument, nullptr, kCreateSchema},
                                {"always-write", optional_argument, nullptr, kAlwaysWrite},
                                {"verify", no_argument, nullptr, kVerify},
                                {"help", no_argument, nullptr, 'h'},
                                {"version", no_argument, nullptr, 'V'}});
  // Drops whatever the caller left in `line`, so repeated options such as --port and --tag do not
  // add to an earlier parse.
  line = StationCommandLine{};
  // Refers to the members of `line`, so what TakeSharedStationOption stores lands there with no
  // copying back.
  const SharedStationOptionFields shared{line.listen,  line.listenHosts, line.recordsDb, line.tags,
                                         line.outputs, line.packagesDir, line.keysDir,   line.trustUnsigned};
  bool headless = false;
  bool once = false;
  bool waitGiven = false;
  optind = 0;  // getopt_long starts afresh (also when called again, as the tests do)
  // Stops getopt_long from printing messages of its own; the reason goes back in `error` instead.
  opterr = 0;
  for (;;) {
    int index = 0;
    // Taken before the call, which moves optind on, so that RefusedOptionReason can be told where
    // the refused option stood.
    const int before = optind;
    // "+": options end at the first plain argument; ":": a missing value is told apart.
    const int option = getopt_long(argc, argv, "+:h", kOptions.data(), &index);
    if (option == -1) break;
    switch (option) {
      case 'H':
        headless = true;
        break;
      case 'o':
        once = true;
        break;
      case kWait:
        if (!ParseBounded(optarg, STATION_MAX_WAIT_SECONDS, line.waitSeconds)) {
          error = "--wait takes 0 to " + std::to_string(STATION_MAX_WAIT_SECONDS) + " seconds";
          return false;
        }
        // Remembered apart from the number, because 0 is a valid wait: "--wait 0" without --once
        // must still be refused below.
        waitGiven = true;
        break;
      case 'p': {
        SlotConfig slot;
        if (!ParsePortAssignment(optarg, slot, error)) return false;
        line.ports.push_back(slot);
        break;
      }
      case kLog:
        // An empty name is let through and means the default log, as StationOptionsFor tests for
        // an empty path.
        line.logPath = optarg;
        break;
      case kConfig:
        line.configPath = optarg;
        // An empty path stands for "no --config" further on, so without this refusal "--config="
        // would quietly read the default ports file.
        if (line.configPath.empty()) {
          error = "--config needs a file name";
          return false;
        }
        break;
      case kSettle:
        if (!ParseBounded(optarg, kMaxSettleMs, line.settleMs)) {
          error = "--settle-ms takes 0 to " + std::to_string(kMaxSettleMs);
          return false;
        }
        break;
      case 'u':
        line.updatePresent = true;
        break;
      case kNoAutoStart:
        line.autoStart = false;
        break;
      case kFullscreen:
        line.fullscreen = true;
        break;
      case kListDevices:
        line.listDevices = true;
        break;
      case kCreateSchema:
        line.createSchema = true;
        break;
      // The value is optional, so getopt_long takes it only when joined by '='. In "--always-write
      // no" the option counts as yes, and "no" is a plain argument that is refused after the loop.
      case kAlwaysWrite: {
        // A value only from station.conf's "always-write=...": the command line may say no to it.
        const std::string_view value = optarg != nullptr ? optarg : "yes";
        if (value == "yes" || value == "true" || value == "1") {
          line.alwaysWrite = true;
        } else if (value == "no" || value == "false" || value == "0") {
          line.alwaysWrite = false;
        } else {
          error = "--always-write takes yes or no";
          return false;
        }
        break;
      }
      case kVerify:
        line.verify = true;
        break;
      case 'h':
        // Only noted, and parsing goes on: "--help --wait x" fails on the wait and shows no help.
        line.help = true;
        break;
      case 'V':
        line.version = true;
        break;
      default: {
        bool taken = false;
        if (!TakeSharedStationOption(option, optarg, shared, taken, error)) return false;
        if (taken) break;
        // getopt_long returns '?' for an unknown option and ':' for a missing value. Neither has a
        // case above, so they end here once TakeSharedStationOption has left them untaken.
        error = RefusedOptionReason(option, argc, argv, before);
        return false;
      }
    }
  }
  // Options end at the first plain argument, so optind points at it, and anything behind it has
  // not been read.
  if (optind < argc) {
    error = UnexpectedArgumentReason(argv[optind]);
    return false;
  }
  // The combinations are checked after the loop because options may come in any order.
  if (headless && once) {
    error = "--headless and --once exclude each other";
    return false;
  }
  if (line.createSchema && (headless || once)) {
    error = "--create-schema runs alone: not with --headless or --once";
    return false;
  }
  if (waitGiven && !once) {
    error = "--wait goes with --once";
    return false;
  }
  if (line.verify && line.createSchema) {
    error = "--create-schema runs alone: not with --verify";
    return false;
  }
  if (!line.ports.empty() && !line.configPath.empty()) {
    error = "--port and --config exclude each other (the ports come from one or the other)";
    return false;
  }
  // At most one of the two flags is set by now; with neither, the window is meant.
  line.mode = once ? StationCommandLine::Mode::kOnce
                   : (headless ? StationCommandLine::Mode::kHeadless : StationCommandLine::Mode::kWindow);
  // Each label and each port may be used once: "A=3-1" with "B=3-1" is refused for the port,
  // "A=3-1" with "A=3-2" for the label. Only slots from --port are seen here; a ports file is read
  // later, in StationOptionsFor.
  std::set<std::string> labels;
  std::set<std::string> ports;
  for (const SlotConfig& slot : line.ports) {
    if (!labels.insert(slot.label).second || !ports.insert(slot.port).second) {
      error = NamedTwiceReason(slot);
      return false;
    }
  }
  return true;
}

// The limits and defaults in this text are typed out, not taken from the constants, so a change to
// one such as RECORD_MAX_TAGS or kMaxSettleMs has to be checked against it by hand.
std::string StationUsage(const char* program) {
  return std::string("usage: ") + program +
         " [--headless | --once [--wait SECONDS]] [--port LABEL=PORT]... [--config FILE]\n"
         "       [--log FILE] [--update-present] [--no-auto-start] [--settle-ms MS] [--fullscreen]\n"
         "       " +
         program +
         " --list-devices | --help | --version\n"
         "       " +
         program +
         " --create-schema --records-db CONNINFO\n"
         "Updates the firmware of every device of ours plugged into the station's USB ports, one slot\n"
         "per port, and appends one JSON record per update to the record log. Without --headless or\n"
         "--once it shows the station window (a display is needed).\n"
         "  --headless         no window: one line per slot event, until SIGINT, SIGTERM or SIGHUP\n"
         "                     (the first lets running updates finish, the second stops at once)\n"
         "  --once             update the devices present now, wait for all, print a summary\n"
         "  --wait SECONDS     with --once: wait up to SECONDS for the first device to appear\n"
         "  --port LABEL=PORT  a slot named LABEL (1 to 32 bytes of UTF-8) on USB port PORT (as sysfs\n"
         "                     names it, e.g. 3-1.4); repeatable. Default: the ports in the ports\n"
         "                     file, else a slot for every port where a device of ours appears\n"
         "  --config FILE      the ports file (LABEL=PORT lines); it must exist. Default\n"
         "                     $XDG_CONFIG_HOME/torv-station/ports.conf, if it exists\n"
         "  --log FILE         the record log; default $XDG_STATE_HOME/torv-station/updates.jsonl\n"
         "  --update-present   also update the devices that are plugged in when the station starts\n"
         "  --no-auto-start    devices that arrive wait for a start request\n"
         "  --settle-ms MS     how long an arrived device settles before its update (default 1000)\n"
         "  --fullscreen       the window fills the screen\n"
         "  --listen [ADDR:]PORT  serve the station's page, JSON API and metrics over HTTP, read-only;\n"
         "                     PORT alone: on this machine only (127.0.0.1)\n"
         "  --listen-host NAME a name the page is reached by besides localhost and the listen address\n"
         "                     (requests naming others get 421); repeatable\n"
         "  --records-db CONNINFO  also send every record to the line's PostgreSQL database (a libpq\n"
         "                     connection string or URI; no password: use ~/.pgpass or a service file)\n"
         "  --tag KEY=VALUE    the line's context on every record (work order, line, operator);\n"
         "                     repeatable, at most 8\n"
         "  --create-schema    as the database's owner: make or upgrade the record tables the stations\n"
         "                     write to (--records-db, or records-db= in station.conf), then exit\n"
         "  --on-result PROGRAM  run PROGRAM (no shell, no arguments) for every record: the record as\n"
         "                     a JSON line on its input, TORV_RECORD_ID, TORV_RESULT, TORV_SERIAL,\n"
         "                     TORV_SLOT and TORV_PORT in its environment; repeatable\n"
         "  --post-results URL  post every record to URL as a signed webhook (at least once, in order)\n"
         "  --post-secret-file FILE  the webhooks' signing secret (a file only its owner may read)\n"
         "  --post-ca-file FILE  the CAs the receiver's certificate is checked against (default: the\n"
         "                     system's)\n"
         "  --packages DIR     choose each unit's image from the signed firmware packages in DIR\n"
         "                     (followed while the station runs); without it, the built-in image\n"
         "  --keys DIR         the trusted minisign public keys (*.pub); default: keys/ beside the\n"
         "                     ports file (the service: /etc/torv-station/keys)\n"
         "  --trust-unsigned   also use packages that have no signature file (shown on every record)\n"
         "  --always-write     write every unit; without it a unit that already holds its image is\n"
         "                     left as it is (ALREADY CURRENT: nothing erased or written)\n"
         "  --verify           read every unit and compare it with its image, writing nothing: current,\n"
         "                     different (from which byte) or unreadable, each with a record\n"
         "  --list-devices     list the HID interfaces as torv-updater --list-devices does, then exit;\n"
         "                     with --packages DIR, each device's packages beside it\n"
         "  -h, --help         show this text\n"
         "  --version          show the version\n"
         "Exit status: 0 all updates OK (or stopped as asked), 1 an update failed, a record could not\n"
         "be written or the station could not run (or --create-schema failed), 2 bad command line or\n"
         "ports file, 3 --once found no device, 4 --once --verify found a unit that was not current.\n"
         "Settings: station.conf beside the ports file holds long options without their dashes, one\n"
         "per line (log, settle-ms, update-present, no-auto-start, fullscreen, listen, listen-host,\n"
         "records-db, tag, on-result, post-results, post-secret-file, post-ca-file, packages, keys,\n"
         "trust-unsigned, always-write=yes|no, verify); the command line\n"
         "wins.\n";
}

// Works from a line that ParseStationCommandLine accepted. If the ports file fails, `options` is
// untouched; a later refusal leaves it partly filled, so use it only after true.
bool StationOptionsFor(const StationCommandLine& line, const std::string& customerIdText,
                       const std::string& host, StationOptions& options, std::string& error) {
  std::vector<SlotConfig> slots = line.ports;
  if (slots.empty()) {
    // ReadPortsConfig is told which kind of path it gets: a file named with --config must exist,
    // while the default one may be absent. Slots that stay empty are no error; the station then
    // makes a slot for every port with a device.
    const bool named = !line.configPath.empty();
    if (!ReadPortsConfig(named ? line.configPath : DefaultPortsConfigPath(),
                         named ? PortsFile::kNamed : PortsFile::kDefault, slots, error)) {
      return false;
    }
  }
  options = StationOptions{};
  options.configured = slots;
  // With --once, arrivals start nothing by themselves: RunStationCli calls StartAllPresent, at
  // once or when the first device has settled, so that units of one fixture start together.
  options.autoStart = line.mode != StationCommandLine::Mode::kOnce && line.autoStart;
  options.settleMs = line.settleMs;
  options.recordPath = line.logPath.empty() ? DefaultRecordPath() : line.logPath;
  options.host = host.empty() ? HostName() : host;
  options.version = PROGRAM_VERSION;
  options.customerIdText = customerIdText;
  options.tags = line.tags;
  options.recordsDb = line.recordsDb;
  // Checked here, not as each option is read: station.conf gives them one line at a time.
  if (line.packagesDir.empty() && (!line.keysDir.empty() || line.trustUnsigned)) {
    // With both options given, only --trust-unsigned is named.
    error = std::string(line.trustUnsigned ? "--trust-unsigned" : "--keys") + " goes with --packages";
    return false;
  }
  options.packagesDir = line.packagesDir;
  // Without packages no default keys directory is looked up, and the field stays empty.
  options.keysDir = line.packagesDir.empty() ? std::string() : KeysDirFor(line);
  options.trustUnsigned = line.trustUnsigned;
  // A verification writes nothing, whatever station.conf says of writing.
  options.alwaysWrite = line.alwaysWrite && !line.verify;
  options.verify = line.verify;
  // Happens when DefaultKeysDir finds no place, as with "--config ports.conf", which has no
  // directory part. With --trust-unsigned the station may go on without keys.
  if (!options.packagesDir.empty() && options.keysDir.empty() && !options.trustUnsigned) {
    error = "--packages needs --keys DIR (no default place for the trusted keys is known here)";
    return false;
  }
  if (!CheckResultOutputsOptions(line.outputs, error)) return false;
  options.outputs = line.outputs;
  return true;
}

// PrintStationDeviceList asks here too, so the device list and the station agree on the keys for
// the same command line.
std::string KeysDirFor(const StationCommandLine& line) {
  return line.keysDir.empty() ? DefaultKeysDir(line) : line.keysDir;
}

// systemd sets CONFIGURATION_DIRECTORY for a service with a configuration directory, as absolute
// paths separated by colons. The first one counts: "/etc/a:/etc/b" gives "/etc/a/keys". A value
// that does not start with '/' is passed over, and the place of the ports file decides.
std::string DefaultKeysDir(const StationCommandLine& line) {
  const char* service = std::getenv("CONFIGURATION_DIRECTORY");
  if (service != nullptr && service[0] == '/') {
    const std::string_view dirs(service);
    return std::string(dirs.substr(0, dirs.find(':'))) + "/keys";
  }
  const std::string ports = line.configPath.empty() ? DefaultPortsConfigPath() : line.configPath;
  const std::size_t slash = ports.rfind('/');
  if (slash == std::string::npos) return {};
  // The slash is kept, so "/etc/a/ports.conf" gives "/etc/a/keys" and "/ports.conf" gives "/keys".
  return ports.substr(0, slash + 1) + "keys";
}

// A note, not a refusal: the callers print it and carry on, since a hub plugged in later may bring
// the port. It is empty when no port is absent, and callers test for that before printing.
std::string AbsentPortsNote(const std::vector<SlotConfig>& slots, const std::string& sysfsRoot) {
  const std::vector<std::string> absent = AbsentPorts(slots, sysfsRoot);
  if (absent.empty()) return {};
  std::string names;
  for (const std::string& port : absent) names += (names.empty() ? "" : ", ") + port;
  return absent.size() == 1
             ? "port " + names + " is not on this machine now; its slot waits for a hub that has it"
             : "ports " + names + " are not on this machine now; their slots wait for a hub that has them";
}

}  // namespace torv
