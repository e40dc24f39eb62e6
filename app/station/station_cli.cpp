#include "app/station/station_cli.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "torv/version.h"

namespace torv {
namespace {

constexpr std::size_t kMaxLabel = 32;
constexpr std::size_t kMaxConfigLine = 256;
constexpr std::uint32_t kMaxSettleMs = 600000;
// How often the front-end looks at the slots while nothing happens.
constexpr std::chrono::milliseconds kTick(100);

std::string Quoted(const std::vector<std::string>& texts) {
  std::string line;
  for (const std::string& text : texts) {
    if (!line.empty()) line += ' ';
    line += '"' + text + '"';
  }
  return line;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Prints slot events as lines; slot threads call it, so one line is written whole under a lock.
class EventPrinter {
 public:
  explicit EventPrinter(FILE* out) : m_out(out) {}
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
        what = std::string(event.ok ? "result OK: " : "result FAILED: ") + Quoted(event.texts);
        if (!event.recordError.empty()) what += " (record not written: " + event.recordError + ")";
        break;
    }
    Line("slot " + event.label + " [" + event.port + "] " + what);
  }
  void Line(const std::string& text) {
    const std::lock_guard lock(m_mutex);
    std::fprintf(m_out, "%s %s\n", FormatUtc(std::chrono::system_clock::now()).c_str(), text.c_str());
    std::fflush(m_out);
  }

 private:
  std::mutex m_mutex;
  FILE* m_out;
};

}  // namespace

bool ParsePortAssignment(std::string_view text, SlotConfig& slot, std::string& error) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    error = "\"" + std::string(text) + "\" is not LABEL=PORT";
    return false;
  }
  const std::string_view label = text.substr(0, equals);
  const std::string port(text.substr(equals + 1));
  if (label.empty() || label.size() > kMaxLabel) {
    error = "a slot label has 1 to " + std::to_string(kMaxLabel) + " bytes";
    return false;
  }
  for (const char c : label) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      error = "a slot label has no control characters";
      return false;
    }
  }
  if (!IsPortName(port)) {
    error = "\"" + port + "\" is not a USB port as sysfs names it (e.g. 3-1.4)";
    return false;
  }
  slot = SlotConfig{std::string(label), port};
  return true;
}

std::string DefaultPortsConfigPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/torv-station/ports.conf";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/torv-station/ports.conf";
  return {};
}

bool ReadPortsConfig(const std::string& path, std::vector<SlotConfig>& slots, std::string& error) {
  slots.clear();
  std::ifstream file(path);
  if (!file) {
    if (errno == ENOENT || path.empty()) return true;
    error = path + ": cannot be read";
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    if (line.size() > kMaxConfigLine) {
      error = path + ":" + std::to_string(number) + ": line too long";
      return false;
    }
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t last = line.find_last_not_of(" \t\r");
    // Blanks around the '=' are layout, not part of the label or the port.
    std::string text = line.substr(first, last - first + 1);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) {
      std::string label = text.substr(0, equals);
      std::string port = text.substr(equals + 1);
      label.erase(label.find_last_not_of(" \t") + 1);
      port.erase(0, port.find_first_not_of(" \t"));
      text = std::move(label);
      text += '=';
      text += port;
    }
    SlotConfig slot;
    std::string reason;
    if (!ParsePortAssignment(text, slot, reason)) {
      error = path;
      error += ":" + std::to_string(number) + ": ";
      error += reason;
      return false;
    }
    slots.push_back(slot);
  }
  return true;
}

bool ParseStationCommandLine(int argc, char** argv, StationCommandLine& line, std::string& error) {
  enum { kLog = 256, kConfig, kSettle, kNoAutoStart, kFullscreen };
  static const option kOptions[] = {{"headless", no_argument, nullptr, 'H'},
                                    {"once", no_argument, nullptr, 'o'},
                                    {"port", required_argument, nullptr, 'p'},
                                    {"log", required_argument, nullptr, kLog},
                                    {"config", required_argument, nullptr, kConfig},
                                    {"settle-ms", required_argument, nullptr, kSettle},
                                    {"update-present", no_argument, nullptr, 'u'},
                                    {"no-auto-start", no_argument, nullptr, kNoAutoStart},
                                    {"fullscreen", no_argument, nullptr, kFullscreen},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  line = StationCommandLine{};
  bool headless = false;
  bool once = false;
  optind = 0;  // getopt_long starts afresh (also when called again, as the tests do)
  opterr = 0;
  for (;;) {
    int index = 0;
    const int option = getopt_long(argc, argv, "+", kOptions, &index);
    if (option == -1) break;
    switch (option) {
      case 'H':
        headless = true;
        break;
      case 'o':
        once = true;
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
        break;
      case kSettle: {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || value > kMaxSettleMs || optarg[0] == '-') {
          error = "--settle-ms takes 0 to " + std::to_string(kMaxSettleMs);
          return false;
        }
        line.settleMs = static_cast<std::uint32_t>(value);
        break;
      }
      case 'u':
        line.updatePresent = true;
        break;
      case kNoAutoStart:
        line.autoStart = false;
        break;
      case kFullscreen:
        line.fullscreen = true;
        break;
      case 'h':
        line.help = true;
        break;
      case 'V':
        line.version = true;
        break;
      default:
        error = optopt != 0 || optind < 1 ? "unknown or incomplete option"
                                          : std::string("unknown or incomplete option ") + argv[optind - 1];
        return false;
    }
  }
  if (optind < argc) {
    error = std::string("unexpected argument ") + argv[optind];
    return false;
  }
  if (headless && once) {
    error = "--headless and --once exclude each other";
    return false;
  }
  line.mode = once ? StationCommandLine::Mode::kOnce
                   : (headless ? StationCommandLine::Mode::kHeadless : StationCommandLine::Mode::kWindow);
  std::set<std::string> labels;
  std::set<std::string> ports;
  for (const SlotConfig& slot : line.ports) {
    if (!labels.insert(slot.label).second || !ports.insert(slot.port).second) {
      error = "slot " + slot.label + "=" + slot.port + ": each label and each port may be named once";
      return false;
    }
  }
  return true;
}

std::string StationUsage(const char* program) {
  return std::string("usage: ") + program +
         " [--headless | --once] [--port LABEL=PORT]... [--config FILE] [--log FILE]\n"
         "       [--update-present] [--no-auto-start] [--settle-ms MS] [--fullscreen] [--help] [--version]\n"
         "Updates the firmware of every device of ours plugged into the station's USB ports, one slot\n"
         "per port, and appends one JSON record per update to the record log. Without --headless or\n"
         "--once it shows the station window (a display is needed).\n"
         "  --headless         no window: one line per slot event, until SIGINT or SIGTERM\n"
         "                     (the first lets running updates finish, the second stops at once)\n"
         "  --once             update the devices present now, wait for all, print a summary;\n"
         "                     exit 0 all OK, 1 any failed, 2 bad command line, 3 no device found\n"
         "  --port LABEL=PORT  a slot named LABEL on USB port PORT (as sysfs names it, e.g. 3-1.4);\n"
         "                     repeatable. Default: the ports in the configuration file, else a slot\n"
         "                     for every port where a device of ours appears\n"
         "  --config FILE      the ports file (LABEL=PORT lines); default\n"
         "                     $XDG_CONFIG_HOME/torv-station/ports.conf\n"
         "  --log FILE         the record log; default $XDG_STATE_HOME/torv-station/updates.jsonl\n"
         "  --update-present   also update the devices that are plugged in when the station starts\n"
         "  --no-auto-start    devices that arrive wait for a start request\n"
         "  --settle-ms MS     how long an arrived device settles before its update (default 1000)\n"
         "  --fullscreen       the window fills the screen\n";
}

bool StationOptionsFor(const StationCommandLine& line, const std::string& customerIdText,
                       const std::string& host, StationOptions& options, std::string& error) {
  std::vector<SlotConfig> slots = line.ports;
  if (slots.empty()) {
    const std::string path = line.configPath.empty() ? DefaultPortsConfigPath() : line.configPath;
    if (!ReadPortsConfig(path, slots, error)) return false;
  }
  options = StationOptions{};
  options.configured = slots;
  options.autoStart = line.mode != StationCommandLine::Mode::kOnce && line.autoStart;
  options.settleMs = line.settleMs;
  options.recordPath = line.logPath.empty() ? DefaultRecordPath() : line.logPath;
  options.host = host.empty() ? HostName() : host;
  options.version = PROGRAM_VERSION;
  options.customerIdText = customerIdText;
  return true;
}

void PrintStationSummary(FILE* out, const std::vector<SlotView>& views) {
  unsigned ok = 0;
  unsigned failed = 0;
  for (const SlotView& view : views) {
    ok += view.updatesOk;
    failed += view.updatesFailed;
  }
  std::fprintf(out, "summary: %u updated OK, %u failed, %zu slots\n", ok, failed, views.size());
  for (const SlotView& view : views) {
    const bool updated = view.updatesOk + view.updatesFailed > 0;
    std::fprintf(out, "  %s [%s]: %s%s%s\n", view.label.c_str(), view.port.c_str(),
                 updated ? (view.lastOk ? "OK" : "FAILED") : "no device updated",
                 updated ? " " : "", updated ? Quoted(view.texts).c_str() : "");
  }
  std::fflush(out);
}

int RunStationCli(const StationCommandLine& line, StationCliWiring& wiring) {
  EventPrinter printer(wiring.out);
  const bool once = line.mode == StationCommandLine::Mode::kOnce;

  StationOptions options;
  std::string optionsError;
  if (!StationOptionsFor(line, wiring.customerIdText, wiring.host, options, optionsError)) {
    std::fprintf(wiring.err, "torv-station: %s\n", optionsError.c_str());
    return STATION_EXIT_USAGE;
  }
  const std::vector<SlotConfig>& slots = options.configured;
  Station station(options, wiring.station);
  station.SetEventSink([&printer, &wiring](const SlotEvent& event) {
    printer.Print(event);
    if (wiring.observer) wiring.observer(event);
  });

  std::string error;
  if (!station.Start(error)) {
    std::fprintf(wiring.err,
                 "torv-station: the update records cannot be written, so no update is started: %s\n",
                 error.c_str());
    return STATION_EXIT_FAILED;
  }
  printer.Line("station started: records go to " + options.recordPath +
               (slots.empty() ? ", a slot for every port with a device of ours"
                              : ", " + std::to_string(slots.size()) + " configured slots"));
  if (once || line.updatePresent) station.StartAllPresent();

  int stops = 0;
  bool stopping = false;
  bool toldRecordError = false;
  for (;;) {
    std::vector<DeviceChange> changes;
    wiring.events->Wait(kTick, changes, stops);
    for (const DeviceChange& change : changes) station.DeviceChanged(change.arrived, change.port);
    if (!toldRecordError && !station.RecordError().empty()) {
      toldRecordError = true;
      printer.Line("records cannot be written (" + station.RecordError() + "): no new updates");
    }
    if (stops >= 2) {
      printer.Line("stopping now: running updates are cut short");
      station.ShutdownNow();
      break;
    }
    if (stops == 1 && !stopping) {
      stopping = true;
      station.StopNewStarts();
      printer.Line("stopping: no new updates; running ones finish (stop again to cut them short)");
    }
    if ((stopping || once) && station.Idle()) break;
  }

  const std::vector<SlotView> views = station.Views();
  station.ShutdownNow();
  unsigned ok = 0;
  unsigned failed = 0;
  for (const SlotView& view : views) {
    ok += view.updatesOk;
    failed += view.updatesFailed;
  }
  PrintStationSummary(wiring.out, views);
  if (!once) return STATION_EXIT_OK;
  if (!station.RecordError().empty()) return STATION_EXIT_FAILED;
  if (ok + failed == 0) return STATION_EXIT_NO_DEVICE;
  return failed > 0 ? STATION_EXIT_FAILED : STATION_EXIT_OK;
}

}  // namespace torv
