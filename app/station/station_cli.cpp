#include "app/station/station_cli.h"

#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "app/common/option_errors.h"
#include "app/station/event_relay.h"
#include "app/station/service_link.h"
#include "app/station/station_outputs_cli.h"
#include "app/station/web/listen_address.h"
#include "app/station/web/station_web_server.h"
#include "app/station/web/web_source.h"
#include "station/records/record_database.h"
#include "text/outside_text.h"
#include "torv/version.h"

namespace torv {
namespace {

constexpr std::uint32_t kMaxSettleMs = 600000;
// How often the front-end looks at the slots while nothing happens.
constexpr std::chrono::milliseconds kTick(100);
// How long --once waits for its records to reach the database before it ends.
constexpr std::chrono::seconds kOnceForwardWait(15);
// How long a headless station that stops waits for its last records to reach a database it reaches.
constexpr std::chrono::seconds kStopForwardWait(5);
// How long the end waits for the batch being sent (a statement's time-out, and a second).
constexpr std::chrono::seconds kForwardFinishGrace(12);

std::string Quoted(const std::vector<std::string>& texts) {
  std::string line;
  for (const std::string& text : texts) {
    if (!line.empty()) line += ' ';
    line += '"' + text + '"';
  }
  return line;
}

// "1 slot", "2 slots"
std::string Count(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A whole number from 0 to `high`, in decimal digits only (no sign, no blanks).
bool ParseBounded(const char* text, unsigned long high, std::uint32_t& value) {
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed > high) return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

bool AnyReady(const std::vector<SlotView>& views) {
  for (const SlotView& view : views) {
    if (view.state == SlotState::kReady) return true;
  }
  return false;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Writes slot events as lines (or journal entries). Only the event relay's thread calls it: it is
// the one part of the station that may wait on the output.
class EventPrinter {
 public:
  // `journal`: slot events go to the journal as entries with fields of their own (a service).
  EventPrinter(FILE* out, bool journal) : m_out(out), m_journal(journal) {}
  void Print(const SlotEvent& event) {
    std::string what;
    switch (event.kind) {
      case SlotEventKind::kArrived:
        what = "arrived (" + event.identity + ")";
        break;
      case SlotEventKind::kLeft:
        what = "left";
        break;
      case SlotEventKind::kBusy:
        what = "in use by another program (" + event.identity + "): left alone until unplugged";
        break;
      case SlotEventKind::kStarted:
        what = "started";
        break;
      case SlotEventKind::kProgress:
        what = "progress " + std::to_string(event.progress) + "%";
        break;
      case SlotEventKind::kResult:
        what = std::string(event.outcome == UpdateOutcome::kRefused ? "result REFUSED (nothing written): "
                           : event.ok                               ? "result OK: "
                                                                    : "result FAILED: ") +
               Quoted(event.texts);
        if (!event.package.empty()) what += " (package " + event.package + ")";
        if (!event.recordError.empty()) what += " (record not written: " + event.recordError + ")";
        break;
    }
    const std::string text = "slot " + event.label + " [" + event.port + "] " + what;
    if (m_journal) {
      SlotJournalFields fields{event.label, event.port, event.serial, "", event.recordId};
      int priority = LOG_INFO;
      if (event.kind == SlotEventKind::kResult) {
        fields.result = event.outcome == UpdateOutcome::kRefused ? JOURNAL_RESULT_REFUSED
                        : event.ok                               ? JOURNAL_RESULT_OK
                                                                 : JOURNAL_RESULT_FAILED;
        priority = event.ok ? LOG_NOTICE : LOG_ERR;
      } else if (event.kind == SlotEventKind::kBusy) {
        priority = LOG_WARNING;
      } else if (event.kind == SlotEventKind::kProgress) {
        priority = LOG_DEBUG;
      }
      if (JournalSlotEvent(priority, text, fields)) return;
    }
    Line(text);
  }
  void Line(const std::string& text) {
    std::fprintf(m_out, "%s %s\n", FormatUtc(std::chrono::system_clock::now()).c_str(), text.c_str());
    std::fflush(m_out);
  }
  void Write(const EventRelay::Item& item) {
    switch (item.kind) {
      case EventRelay::Item::Kind::kEvent:
        Print(item.event);
        break;
      case EventRelay::Item::Kind::kLine:
        Line(item.line);
        break;
      case EventRelay::Item::Kind::kDropped:
        Line(Count(item.dropped, "progress event was", "progress events were") +
             " not shown: the output was not being read");
        break;
    }
  }

 private:
  FILE* m_out;
  const bool m_journal;
};

}  // namespace

bool ParseRecordTag(std::string_view text, std::pair<std::string, std::string>& tag, std::string& error) {
  const std::size_t equals = text.find('=');
  const std::string_view key = text.substr(0, equals);
  const bool keyOk = equals != std::string_view::npos && !key.empty() && key.size() <= RECORD_TAG_KEY_MAX &&
                     std::all_of(key.begin(), key.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '_' || c == '-' || c == '.';
                     });
  if (!keyOk) {
    error = "--tag takes KEY=VALUE with a KEY of 1 to " + std::to_string(RECORD_TAG_KEY_MAX) +
            " letters, digits, '_', '-' or '.' (\"" + EchoText(text, 48) + "\")";
    return false;
  }
  const std::string_view value = text.substr(equals + 1);
  TextFault fault;
  ScanShowableText(value, fault);
  if (value.size() > RECORD_TAG_VALUE_MAX || fault.kind != TextFault::Kind::kNone) {
    error = "--tag " + std::string(key) + ": the value has at most " + std::to_string(RECORD_TAG_VALUE_MAX) +
            " bytes of UTF-8 without control characters";
    return false;
  }
  tag = {std::string(key), std::string(value)};
  return true;
}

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

bool ParseStationCommandLine(int argc, char** argv, StationCommandLine& line, std::string& error) {
  enum {
    kLog = 256,
    kConfig,
    kSettle,
    kNoAutoStart,
    kFullscreen,
    kWait,
    kListDevices,
    kListen,
    kListenHost,
    kRecordsDb,
    kTag,
    kCreateSchema,
    kOnResult,
    kPostResults,
    kPostSecretFile,
    kPostCaFile,
    kPackages,
    kKeys,
    kTrustUnsigned
  };
  static const option kOptions[] = {{"headless", no_argument, nullptr, 'H'},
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
                                    {"listen", required_argument, nullptr, kListen},
                                    {"listen-host", required_argument, nullptr, kListenHost},
                                    {"records-db", required_argument, nullptr, kRecordsDb},
                                    {"tag", required_argument, nullptr, kTag},
                                    {"create-schema", no_argument, nullptr, kCreateSchema},
                                    {"on-result", required_argument, nullptr, kOnResult},
                                    {"post-results", required_argument, nullptr, kPostResults},
                                    {"post-secret-file", required_argument, nullptr, kPostSecretFile},
                                    {"post-ca-file", required_argument, nullptr, kPostCaFile},
                                    {"packages", required_argument, nullptr, kPackages},
                                    {"keys", required_argument, nullptr, kKeys},
                                    {"trust-unsigned", no_argument, nullptr, kTrustUnsigned},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  line = StationCommandLine{};
  bool headless = false;
  bool once = false;
  bool waitGiven = false;
  optind = 0;  // getopt_long starts afresh (also when called again, as the tests do)
  opterr = 0;
  for (;;) {
    int index = 0;
    const int before = optind;
    // "+": options end at the first plain argument; ":": a missing value is told apart.
    const int option = getopt_long(argc, argv, "+:h", kOptions, &index);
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
        waitGiven = true;
        break;
      case 'p': {
        SlotConfig slot;
        if (!ParsePortAssignment(optarg, slot, error)) return false;
        line.ports.push_back(slot);
        break;
      }
      case kLog:
        line.logPath = optarg;
        break;
      case kConfig:
        line.configPath = optarg;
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
      case kListen:
        if (!ParseListenOption(optarg, line.listen, error)) return false;
        break;
      case kListenHost:
        if (!AddListenHostOption(optarg, line.listenHosts, error)) return false;
        break;
      case kRecordsDb:
        if (!ParseRecordsDbOption(optarg, line.recordsDb, error)) return false;
        break;
      case kTag:
        if (!AddRecordTag(optarg, line.tags, error)) return false;
        break;
      case kCreateSchema:
        line.createSchema = true;
        break;
      case kOnResult:
        if (!AddResultHookOption(optarg, line.outputs, error)) return false;
        break;
      case kPostResults:
        if (!ParsePostResultsOption(optarg, line.outputs, error)) return false;
        break;
      case kPostSecretFile:
        if (!ParseOutputFileOption("post-secret-file", optarg, line.outputs.postSecretFile, error))
          return false;
        break;
      case kPostCaFile:
        if (!ParseOutputFileOption("post-ca-file", optarg, line.outputs.postCaFile, error)) return false;
        break;
      case kPackages:
      case kKeys:
        if (optarg[0] == '\0') {
          error = std::string(option == kPackages ? "--packages" : "--keys") + " takes a directory";
          return false;
        }
        (option == kPackages ? line.packagesDir : line.keysDir) = optarg;
        break;
      case kTrustUnsigned:
        line.trustUnsigned = true;
        break;
      case 'h':
        line.help = true;
        break;
      case 'V':
        line.version = true;
        break;
      default:
        error = RefusedOptionReason(option, argc, argv, before);
        return false;
    }
  }
  if (optind < argc) {
    error = UnexpectedArgumentReason(argv[optind]);
    return false;
  }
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
  if (!line.ports.empty() && !line.configPath.empty()) {
    error = "--port and --config exclude each other (the ports come from one or the other)";
    return false;
  }
  line.mode = once ? StationCommandLine::Mode::kOnce
                   : (headless ? StationCommandLine::Mode::kHeadless : StationCommandLine::Mode::kWindow);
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
         "  --list-devices     list the HID interfaces as torv-updater --list-devices does, then exit\n"
         "  -h, --help         show this text\n"
         "  --version          show the version\n"
         "Exit status: 0 all updates OK (or stopped as asked), 1 an update failed, a record could not\n"
         "be written or the station could not run (or --create-schema failed), 2 bad command line or\n"
         "ports file, 3 --once found no device.\n"
         "Settings: station.conf beside the ports file holds long options without their dashes, one\n"
         "per line (log, settle-ms, update-present, no-auto-start, fullscreen, listen, listen-host,\n"
         "records-db, tag, on-result, post-results, post-secret-file, post-ca-file, packages, keys,\n"
         "trust-unsigned); the command line\n"
         "wins.\n";
}

std::shared_ptr<StationWebServer> StartStationWeb(const StationCommandLine& line,
                                                  const StationOptions& options, Station& station,
                                                  Clock& clock, std::string& error) {
  ListenAddress where;
  if (!ParseListenAddress(line.listen, where, error)) return nullptr;
  WebSource source = WebSourceFor(station, clock, options.host);
  source.recordPath = options.recordPath;
  auto web = std::make_shared<StationWebServer>(where.address, where.port, std::move(source));
  web->AllowHosts(line.listenHosts);
  if (!web->Start(error)) {
    error.insert(0, "the station's page cannot be served on " + line.listen + ": ");
    return nullptr;
  }
  return web;
}

bool StationOptionsFor(const StationCommandLine& line, const std::string& customerIdText,
                       const std::string& host, StationOptions& options, std::string& error) {
  std::vector<SlotConfig> slots = line.ports;
  if (slots.empty()) {
    const bool named = !line.configPath.empty();
    if (!ReadPortsConfig(named ? line.configPath : DefaultPortsConfigPath(),
                         named ? PortsFile::kNamed : PortsFile::kDefault, slots, error)) {
      return false;
    }
  }
  options = StationOptions{};
  options.configured = slots;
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
    error = std::string(line.trustUnsigned ? "--trust-unsigned" : "--keys") + " goes with --packages";
    return false;
  }
  options.packagesDir = line.packagesDir;
  options.keysDir = line.packagesDir.empty() ? std::string()
                    : line.keysDir.empty()   ? DefaultKeysDir(line)
                                             : line.keysDir;
  options.trustUnsigned = line.trustUnsigned;
  if (!options.packagesDir.empty() && options.keysDir.empty() && !options.trustUnsigned) {
    error = "--packages needs --keys DIR (no default place for the trusted keys is known here)";
    return false;
  }
  if (!CheckResultOutputsOptions(line.outputs, error)) return false;
  options.outputs = line.outputs;
  return true;
}

std::string DefaultKeysDir(const StationCommandLine& line) {
  const char* service = std::getenv("CONFIGURATION_DIRECTORY");
  if (service != nullptr && service[0] == '/') {
    const std::string_view dirs(service);
    return std::string(dirs.substr(0, dirs.find(':'))) + "/keys";
  }
  const std::string ports = line.configPath.empty() ? DefaultPortsConfigPath() : line.configPath;
  const std::size_t slash = ports.rfind('/');
  if (slash == std::string::npos) return {};
  return ports.substr(0, slash + 1) + "keys";
}

std::string AbsentPortsNote(const std::vector<SlotConfig>& slots, const std::string& sysfsRoot) {
  const std::vector<std::string> absent = AbsentPorts(slots, sysfsRoot);
  if (absent.empty()) return {};
  std::string names;
  for (const std::string& port : absent) names += (names.empty() ? "" : ", ") + port;
  return absent.size() == 1
             ? "port " + names + " is not on this machine now; its slot waits for a hub that has it"
             : "ports " + names + " are not on this machine now; their slots wait for a hub that has them";
}

void PrintStationSummary(FILE* out, const StationState& state) {
  const std::string refused =
      state.updatesRefused > 0 ? ", " + std::to_string(state.updatesRefused) + " refused" : std::string();
  std::fprintf(out, "summary: %u updated OK, %u failed%s, %s\n", state.updatesOk, state.updatesFailed,
               refused.c_str(), Count(state.views.size(), "slot", "slots").c_str());
  for (const SlotView& view : state.views) {
    const bool updated = view.updatesOk + view.updatesFailed + view.updatesRefused > 0;
    std::fprintf(out, "  %s [%s]: %s%s%s\n", view.label.c_str(), view.port.c_str(),
                 updated ? (view.lastOk        ? "OK"
                            : view.lastRefused ? "REFUSED"
                                               : "FAILED")
                         : "no device updated",
                 updated ? " " : "", updated ? Quoted(view.texts).c_str() : "");
  }
  std::fflush(out);
}

std::string StationStatusText(const StationState& state) {
  std::string text = Count(state.views.size(), "slot", "slots") + ", " + std::to_string(state.updatesOk) +
                     " OK, " + std::to_string(state.updatesFailed) + " failed, " +
                     std::to_string(state.updating) + " updating";
  if (state.forwarding) {
    text += ", " + Count(state.forwarding->linesWaiting, "record", "records") + " waiting for the database";
    if (state.forwarding->rejected > 0)
      text += ", " + Count(state.forwarding->rejected, "record", "records") + " refused by it";
  }
  text += OutputsStatusText(state.outputs);
  if (!state.recordError.empty()) text += "; records cannot be written: no new updates";
  return text;
}

int RunStationCli(const StationCommandLine& line, StationCliWiring& wiring) {
  // Under journald (a service) slot events become journal entries with fields of their own.
  EventPrinter printer(wiring.out, wiring.journal.value_or(wiring.out == stdout && UnderJournal()));
  // Everything this run prints goes through the relay's thread: neither a slot nor this loop (which
  // feeds the watchdog) ever waits on the output.
  std::optional<EventRelay> relay;
  relay.emplace(
      [&printer, &wiring](const EventRelay::Item& item) {
        printer.Write(item);
        if (item.kind == EventRelay::Item::Kind::kEvent && wiring.observer) wiring.observer(item.event);
      },
      wiring.eventBacklog);
  const auto say = [&relay](std::string text) { relay->PushLine(std::move(text)); };
  const bool once = line.mode == StationCommandLine::Mode::kOnce;

  StationOptions options;
  std::string optionsError;
  if (!StationOptionsFor(line, wiring.customerIdText, wiring.host, options, optionsError)) {
    std::fprintf(wiring.err, "torv-station: %s\n", optionsError.c_str());
    return STATION_EXIT_USAGE;
  }
  const bool journalOutputs = wiring.out == stdout && UnderJournal();
  options.outputs.sink = [&printer, journalOutputs](const OutputLine& said) {
    SayOutputLine(said, journalOutputs, [&printer](const std::string& text) { printer.Line(text); });
  };
  OutputsStateTeller outputsTeller;
  // Packages refused and taken up: the journal (stderr) names each file and why.
  options.packageLog = [err = wiring.err](const std::string& text) {
    std::fprintf(err, "torv-station: %s\n", text.c_str());
    std::fflush(err);
  };
  const std::vector<SlotConfig>& slots = options.configured;
  Station station(options, wiring.station);
  station.SetEventSink([&relay](const SlotEvent& event) { relay->Push(event); });

  std::string error;
  if (!station.Start(error)) {
    std::fprintf(wiring.err, "torv-station: no update is started: %s\n", error.c_str());
    return STATION_EXIT_FAILED;
  }
  std::shared_ptr<StationWebServer> web;
  if (!line.listen.empty()) {
    web = StartStationWeb(line, options, station, *wiring.station.clock, error);
    if (!web) {
      std::fprintf(wiring.err, "torv-station: %s\n", error.c_str());
      station.ShutdownNow();
      return STATION_EXIT_FAILED;
    }
  }
  say("station started: records go to " + options.recordPath +
      (slots.empty() ? ", a slot for every port with a device of ours"
                     : ", " + Count(slots.size(), "configured slot", "configured slots")));
  if (web)
    say("the station's page: http://" + line.listen.substr(0, line.listen.rfind(':') + 1) +
        (line.listen.find(':') == std::string::npos ? "localhost:" : "") + std::to_string(web->Port()) + "/");
  if (!wiring.sysfsRoot.empty()) {
    const std::string absent = AbsentPortsNote(slots, wiring.sysfsRoot);
    if (!absent.empty()) say(absent);
  }

  // Under systemd: ready once the log is open and the watcher runs (both are, here); a status line
  // kept current; a watchdog fed only while the device watcher's loop (this one) and every slot's
  // loop answer.
  Clock& serviceClock = *wiring.station.clock;
  Heartbeats heartbeats(serviceClock);
  ServiceWatchdog watchdog(serviceClock, [&] { return heartbeats.AllAnsweredWithin(watchdog.IntervalMs()); });
  std::uint64_t lastPingMs = 0;
  std::string lastStatus = StationStatusText(station.State());
  NotifyStatus(lastStatus);
  NotifyReady();

  // --once --wait: nothing starts before the first device is there and has settled, so that the
  // units of a fixture that close together are updated together.
  Clock& clock = *wiring.station.clock;
  bool waiting = once && line.waitSeconds > 0;
  const std::uint64_t waitUntilMs = clock.NowMs() + std::uint64_t{line.waitSeconds} * 1000;
  std::optional<std::uint64_t> firstSeenMs;
  if (waiting) {
    say("waiting up to " + Count(line.waitSeconds, "second", "seconds") + " for a device");
  } else if (once || line.updatePresent) {
    station.StartAllPresent();
  }

  int stops = 0;
  bool stopping = false;
  bool toldRecordError = false;
  std::optional<ForwarderState> toldForwarding;
  std::set<std::string> seenSlots;
  for (;;) {
    std::vector<DeviceChange> changes;
    wiring.events->Wait(kTick, changes, stops);
    for (const DeviceChange& change : changes) station.DeviceChanged(change.arrived, change.port);
    if (!toldRecordError && !station.RecordError().empty()) {
      toldRecordError = true;
      say("records cannot be written (" + station.RecordError() + "): no new updates");
    }
    heartbeats.Beat("device watcher");
    if (watchdog.Enabled()) {
      const std::uint64_t now = serviceClock.NowMs();
      if (now - lastPingMs >= watchdog.IntervalMs() / 4) {
        lastPingMs = now;
        for (const SlotView& view : station.Views()) {
          // A slot counts from when it is first seen; then only its own loop's answers keep it alive.
          if (seenSlots.insert(view.label).second) heartbeats.Beat("slot " + view.label);
        }
        station.PingSlots([&heartbeats](const std::string& label) { heartbeats.Beat("slot " + label); });
      }
      watchdog.Tick();
    }
    if (std::string status = StationStatusText(station.State()); status != lastStatus) {
      lastStatus = std::move(status);
      NotifyStatus(lastStatus);
    }
    if (auto forwarding = station.Forwarding()) {
      // A line when the database's side changes (reached, refusing, records starting to wait,
      // records refused or lost); not for every record.
      for (const std::string& news : ForwardingNews(toldForwarding ? &*toldForwarding : nullptr, *forwarding))
        say(news);
      toldForwarding = std::move(forwarding);
    }
    for (const std::string& said : outputsTeller.Changes(station.Outputs())) printer.Line(said);
    if (stops >= 2) {
      say("stopping now: running updates are cut short");
      station.ShutdownNow();
      break;
    }
    if (stops == 1 && !stopping) {
      stopping = true;
      station.StopNewStarts();
      NotifyStopping();
      say("stopping: no new updates; running ones finish (stop again to cut them short)");
    }
    if (waiting && !stopping) {
      const std::uint64_t now = clock.NowMs();
      if (!firstSeenMs && AnyReady(station.Views())) firstSeenMs = now;
      if (firstSeenMs && now >= *firstSeenMs + line.settleMs) {
        waiting = false;
        station.StartAllPresent();
      } else if (!firstSeenMs && now >= waitUntilMs) {
        say("no device came within " + Count(line.waitSeconds, "second", "seconds"));
        break;
      }
      continue;
    }
    if ((stopping || once) && station.Idle()) break;
  }

  if (const auto forwarding = station.Forwarding(); forwarding && stops < 2) {
    // The updates are over; their records get a bounded time to reach the database (they stay in
    // the log, and the next start sends them, if not). A headless station that was asked to stop
    // waits only for a database that is there.
    if (once) {
      station.WaitForRecordsForwarded(kOnceForwardWait);
    } else if (forwarding->connected && forwarding->lastError.empty()) {
      station.WaitForRecordsForwarded(kStopForwardWait);
    }
  }
  if (once && stops < 2) station.WaitForOutputs(kOnceForwardWait);
  station.ShutdownNow();
  // The counts are final only once the forwarder has done the batch it is sending.
  station.FinishForwarding(stops < 2 ? kForwardFinishGrace : std::chrono::milliseconds(0));
  const StationState state = station.State();
  // Everything said so far comes before the summary (waiting for the output as long as it takes).
  relay.reset();
  const unsigned ok = state.updatesOk;
  // A refused unit was not updated: --once fails for it as for a failed one.
  const unsigned failed = state.updatesFailed + state.updatesRefused;
  PrintStationSummary(wiring.out, state);
  if (const auto forwarding = station.Forwarding()) {
    std::fprintf(wiring.out, "%s\n", ForwardingSummary(*forwarding).c_str());
    std::fflush(wiring.out);
  }
  const ResultOutputsState outputs = station.Outputs();
  if (outputs.hooks) std::fprintf(wiring.out, "%s\n", HooksText(*outputs.hooks).c_str());
  if (outputs.webhook) std::fprintf(wiring.out, "%s\n", WebhookText(*outputs.webhook).c_str());
  std::fflush(wiring.out);
  // A record that could not be written is a failure in every mode: a unit went unrecorded, or
  // would have been turned away.
  if (!station.RecordError().empty()) return STATION_EXIT_FAILED;
  if (!once) return STATION_EXIT_OK;
  if (ok + failed == 0) return STATION_EXIT_NO_DEVICE;
  return failed > 0 ? STATION_EXIT_FAILED : STATION_EXIT_OK;
}

}  // namespace torv
