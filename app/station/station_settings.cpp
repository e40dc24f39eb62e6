#include "app/station/station_settings.h"

#include <algorithm>
#include <array>

#include "app/station/ports_config.h"
#include "text/outside_text.h"

namespace torv {
namespace {

// What a settings file may set: how the station runs, not what it is asked to do this time (the
// mode, --help) nor where its files of settings are (--config); ports belong in the ports file.
// records-db and tag get the command line's checks: a connection string holding a password is
// refused here too (the file is the service's, readable by its account and by whoever reads /etc).
// The webhook's secret is never a setting: only the path of the file that holds it.
constexpr std::array<std::string_view, 18> kSettingsKeys = {
    "log",          "settle-ms", "update-present", "no-auto-start",
    "fullscreen",   "listen",    "listen-host",    "records-db",
    "tag",          "on-result", "post-results",   "post-secret-file",
    "post-ca-file", "packages",  "keys",           "trust-unsigned",
    "always-write", "verify"};

std::string SettingsKeysText() {
  std::string text;
  for (const std::string_view key : kSettingsKeys) {
    if (!text.empty()) text += ", ";
    text += key;
  }
  return text;
}

bool ParseOptions(std::vector<std::string> arguments, StationCommandLine& line, std::string& error) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return ParseStationCommandLine(static_cast<int>(arguments.size()), argv.data(), line, error);
}

}  // namespace

std::string StationSettingsPathFor(const StationCommandLine& line) {
  const std::string ports = line.configPath.empty() ? DefaultPortsConfigPath() : line.configPath;
  if (ports.empty()) return {};
  const std::size_t slash = ports.rfind('/');
  return (slash == std::string::npos ? std::string() : ports.substr(0, slash + 1)) + "station.conf";
}

bool ParseStationSettingsText(std::string_view text, const std::string& name,
                              std::vector<std::string>& options, std::string& error) {
  options.clear();
  std::size_t number = 0;
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(from, end - from);
    from = end + 1;
    ++number;
    const std::string where = name + ":" + std::to_string(number) + ": ";
    if (raw.size() > PORTS_LINE_MAX_BYTES) {
      error = where + "line too long";
      return false;
    }
    const std::size_t first = raw.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || raw[first] == '#') continue;
    raw = raw.substr(first, raw.find_last_not_of(" \t\r") - first + 1);
    const std::size_t equals = raw.find('=');
    std::string key(raw.substr(0, equals));
    key.erase(key.find_last_not_of(" \t") + 1);
    if (std::find(kSettingsKeys.begin(), kSettingsKeys.end(), key) == kSettingsKeys.end()) {
      error = where + "\"" + EchoText(key, 32) + "\" is not a setting (one of: " + SettingsKeysText() + ")";
      return false;
    }
    std::string option = "--" + key;
    if (equals != std::string_view::npos) {
      std::string_view value = raw.substr(equals + 1);
      value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
      option += "=";
      option += value;
    }
    // Each setting on its own, so that a fault names its line.
    StationCommandLine alone;
    std::string reason;
    if (!ParseOptions({"station.conf", option}, alone, reason)) {
      error = where + reason;
      return false;
    }
    options.push_back(std::move(option));
  }
  return true;
}

bool ParseStationCommandLineWithSettings(int argc, char** argv, StationCommandLine& line,
                                         std::string& error) {
  if (!ParseStationCommandLine(argc, argv, line, error)) return false;
  if (line.help || line.version || line.listDevices) return true;
  // Checked once the file's settings and the command line are one: either may name the hosts.
  const auto hostsNeedListen = [&line, &error] {
    if (line.listenHosts.empty() || !line.listen.empty()) return true;
    error = "--listen-host goes with --listen";
    return false;
  };
  const std::string path = StationSettingsPathFor(line);
  std::string text;
  bool missing = false;
  if (!ReadStationFile(path, PortsFile::kDefault, "settings file", text, missing, error)) return false;
  if (missing) return hostsNeedListen();
  std::vector<std::string> arguments;
  if (!ParseStationSettingsText(text, path, arguments, error)) return false;
  arguments.insert(arguments.begin(), argc > 0 ? argv[0] : "torv-station");
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return ParseOptions(std::move(arguments), line, error) && hostsNeedListen();
}

}  // namespace torv
