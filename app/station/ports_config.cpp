/*
 * Turns the text of a settings file into the list of station slots, and finds and reads that file.
 * ReadPortsConfig joins the two halves: ReadStationFile brings the bounded file into memory, and
 * ParsePortsText cuts it into lines, takes the optional words off each and hands the bare
 * assignment to ParsePortAssignment. Failures travel up as a false result with the reason in
 * `error`, and a failed parse leaves no slots behind. AbsentPorts stands apart and checks finished
 * slots against sysfs.
 */
#include "app/station/ports_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "package/manifest.h"
#include "platform/hid_platform.h"
#include "text/outside_text.h"

namespace torv {
namespace {

constexpr std::string_view kBlanks = " \t\r";

// Text of nothing but blanks gives an empty view. The result points into `text`, so it must not
// outlive the characters it was cut from.
std::string_view Trimmed(std::string_view text, std::string_view blanks = kBlanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Any failure of stat counts as absent, not only a missing path.
bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Where the hub that has `port` lists it: 3-1.4 is port 4 of hub 3-1, 3-1 port 1 of root hub usb3.
std::string HubPortEntry(const std::string& devices, const std::string& port) {
  // The last dot parts the port from its hub, so 3-1.4.2 is port 2 of hub 3-1.4.
  const std::size_t dot = port.rfind('.');
  if (dot != std::string::npos) {
    const std::string hub = port.substr(0, dot);
    return devices + hub + "/" + hub + ":1.0/" + hub + "-port" + port.substr(dot + 1);
  }
  // Without a dot the port sits on a root hub, whose interface is named after the bus and port 0:
  // 3-1 gives usb3/3-0:1.0/usb3-port1.
  const std::size_t dash = port.find('-');
  const std::string bus = port.substr(0, dash);
  return devices + "usb" + bus + "/" + bus + "-0:1.0/usb" + bus + "-port" + port.substr(dash + 1);
}

}  // namespace

bool ParsePortAssignment(std::string_view text, SlotConfig& slot, std::string& error) {
  // Cut at the first '=', so a label cannot hold one; a second '=' becomes part of the port and is
  // judged by IsPortName.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    error = "\"" + EchoText(text) + "\" is not LABEL=PORT";
    return false;
  }
  const std::string_view label = text.substr(0, equals);
  const std::string port(text.substr(equals + 1));
  // The limit counts bytes, not characters: 32 bytes hold only 16 letters of two bytes each.
  if (label.empty() || label.size() > SLOT_LABEL_MAX_BYTES) {
    error = "a slot label has 1 to " + std::to_string(SLOT_LABEL_MAX_BYTES) + " bytes";
    return false;
  }
  TextFault fault;
  ScanShowableText(label, fault);
  if (fault.kind != TextFault::Kind::kNone) {
    error =
        "the slot label " + DescribeTextFault(fault) + "; a label is UTF-8 text without control characters";
    return false;
  }
  if (!IsPortName(port)) {
    error = "\"" + EchoText(port) + "\" is not a USB port as sysfs names it (e.g. 3-1.4)";
    return false;
  }
  // Replaces the whole slot, so a caller sets package and alwaysWrite after this call, not before.
  // The refusals above leave `slot` untouched.
  slot = SlotConfig{std::string(label), port};
  return true;
}

std::string NamedTwiceReason(const SlotConfig& slot) {
  return "slot " + slot.label + "=" + slot.port + ": each label and each port may be named once";
}

bool ParsePortsText(std::string_view text, const std::string& name, std::vector<SlotConfig>& slots,
                    std::string& error) {
  slots.clear();
  // The line on which each label and port was first named, for the message about a repeat.
  std::map<std::string, std::size_t> labelLines;
  std::map<std::string, std::size_t> portLines;
  const auto refuse = [&](std::size_t number, const std::string& reason) {
    error = name + ":" + std::to_string(number) + ": " + reason;
    slots.clear();
    return false;
  };
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    ++number;
    // Without a further newline, find gives npos and the minimum is the end of the text, so an
    // unfinished last line is still read.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Measured before trimming, so surrounding blanks and a carriage return count towards the
    // limit.
    if (line.size() > PORTS_LINE_MAX_BYTES) return refuse(number, "line too long");
    std::string_view content = Trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    // "LABEL=PORT always-write": the slot writes its units without looking at what they hold.
    std::string unflagged;
    bool alwaysWrite = false;
    {
      constexpr std::string_view kFlag = "always-write";
      // Starting at the '=' keeps the flag's word usable inside a label. It also makes at2 at
      // least 1, so content[at2 - 1] below exists; without an '=' the search starts at the end and
      // finds nothing.
      const std::size_t from = std::min(content.find('='), content.size());
      for (std::size_t at2 = content.find(kFlag, from); at2 != std::string_view::npos;
           at2 = content.find(kFlag, at2 + 1)) {
        const std::size_t after = at2 + kFlag.size();
        // Only a whole word counts: in "A=1-1 package=always-write" the character before it is
        // '=', so it stays the package's name.
        const bool word = (content[at2 - 1] == ' ' || content[at2 - 1] == '\t') &&
                          (after == content.size() || content[after] == ' ' || content[after] == '\t');
        if (!word) continue;
        // Taken out wherever it stands, so the flag may come before or after package=. Both "A=1-1
        // always-write package=x" and "A=1-1 package=x always-write" leave the assignment and the
        // pin.
        unflagged = std::string(content.substr(0, at2)) + std::string(content.substr(after));
        alwaysWrite = true;
        break;
      }
    }
    // From here `content` views `unflagged`, which therefore is declared outside the block above
    // and must stay unchanged for the rest of this turn.
    if (alwaysWrite) content = Trimmed(unflagged, " \t");
    // "LABEL=PORT package=NAME" pins the slot to one package.
    std::string pinned;
    // The search for the pin starts behind the first '=', so in "package=3-1" the word is the
    // slot's label and not a pin.
    const std::size_t firstEquals = content.find('=');
    std::size_t pin = std::string_view::npos;
    for (std::size_t at2 =
             content.find("package=", firstEquals == std::string_view::npos ? 0 : firstEquals + 1);
         at2 != std::string_view::npos; at2 = content.find("package=", at2 + 1)) {
      if (content[at2 - 1] == ' ' || content[at2 - 1] == '\t') {
        pin = at2;
        break;
      }
    }
    if (pin != std::string_view::npos) {
      // All that follows the 8 characters of "package=" is taken as the name, blanks inside it
      // included, and is left to NameFault to judge.
      pinned = std::string(Trimmed(content.substr(pin + 8), " \t"));
      if (pinned.empty()) return refuse(number, "package=: the name of a package is missing");
      if (const std::string fault = package::NameFault(pinned); !fault.empty()) {
        return refuse(number, "package=: " + fault);
      }
      content = Trimmed(content.substr(0, pin), " \t");
    }
    // Blanks around the '=' are layout, not part of the label or the port.
    std::string assignment(content);
    // "A = 3-1" becomes "A=3-1" here, because ParsePortAssignment itself trims nothing. A line
    // without '=' goes on as it is and is refused there.
    const std::size_t equals = content.find('=');
    if (equals != std::string_view::npos) {
      assignment = std::string(Trimmed(content.substr(0, equals), " \t")) + "=" +
                   std::string(Trimmed(content.substr(equals + 1), " \t"));
    }
    SlotConfig slot;
    std::string reason;
    if (!ParsePortAssignment(assignment, slot, reason)) return refuse(number, reason);
    slot.package = pinned;
    slot.alwaysWrite = alwaysWrite;
    const auto label = labelLines.find(slot.label);
    const auto port = portLines.find(slot.port);
    if (label != labelLines.end() || port != portLines.end()) {
      // When both the label and the port were named before, the label's line is the one reported.
      const std::size_t first = label != labelLines.end() ? label->second : port->second;
      return refuse(number, NamedTwiceReason(slot) + " (see line " + std::to_string(first) + ")");
    }
    labelLines.emplace(slot.label, number);
    portLines.emplace(slot.port, number);
    slots.push_back(std::move(slot));
  }
  return true;
}

// True with `missing` set means there was no file; true with an empty `text` and `missing` unset
// means the file was empty.
bool ReadStationFile(const std::string& path, PortsFile kind, const char* what, std::string& text,
                     bool& missing, std::string& error) {
  text.clear();
  missing = false;
  if (path.empty() && kind == PortsFile::kDefault) {
    missing = true;
    return true;
  }
  // Non-blocking, so that a FIFO named here cannot hold the station up before it is refused.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Kept at once, before a later call can change errno.
    const int cause = errno;
    // Only absence is forgiven: a default file that exists but may not be opened is still an
    // error.
    if (cause == ENOENT && kind == PortsFile::kDefault) {
      missing = true;
      return true;
    }
    error = path + ": the " + what + " cannot be opened: " + SystemErrorText(cause);
    return false;
  }
  struct stat info {};
  std::string reason;
  // Asked of the open descriptor, not of the path, so the file whose kind is checked is the very
  // one that is read.
  if (fstat(fd, &info) != 0) {
    reason = SystemErrorText(errno);
  } else if (S_ISDIR(info.st_mode)) {
    reason = std::string("is a directory, not a ") + what;
  } else if (!S_ISREG(info.st_mode)) {
    reason = "is not a regular file";
  } else {
    // One byte more than allowed tells a file that is too large from one that just fits.
    text.resize(PORTS_FILE_MAX_BYTES + 1);
    std::size_t have = 0;
    // A read may bring less than was asked for, so this goes on until the end of the file or a
    // full buffer. The buffer also bounds a file that grows meanwhile.
    while (have < text.size()) {
      const ssize_t got = read(fd, text.data() + have, text.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        reason = "cannot be read: " + SystemErrorText(errno);
        break;
      }
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
    text.resize(have);
    if (reason.empty() && have > PORTS_FILE_MAX_BYTES) {
      reason = "is larger than " + std::to_string(PORTS_FILE_MAX_BYTES / 1024) + " KiB; a " + what +
               " is a few lines";
    }
  }
  close(fd);
  if (!reason.empty()) {
    error = path + ": " + reason;
    return false;
  }
  return true;
}

bool ReadPortsConfig(const std::string& path, PortsFile kind, std::vector<SlotConfig>& slots,
                     std::string& error) {
  slots.clear();
  std::string text;
  bool missing = false;
  if (!ReadStationFile(path, kind, "ports file", text, missing, error)) return false;
  // A missing default file is a success with no slots, as `slots` was cleared above.
  return missing || ParsePortsText(text, path, slots, error);
}

std::string DefaultPortsConfigPath() {
  // A service: the directory systemd made for it (the first, when it names several).
  const char* service = std::getenv("CONFIGURATION_DIRECTORY");
  // A value that is unset or not an absolute path falls through to the next variable.
  // "/etc/a:/etc/b" gives "/etc/a/ports.conf".
  if (service != nullptr && service[0] == '/') {
    const std::string_view dirs(service);
    return std::string(dirs.substr(0, dirs.find(':'))) + "/ports.conf";
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/torv-station/ports.conf";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/torv-station/ports.conf";
  return {};
}

std::vector<std::string> AbsentPorts(const std::vector<SlotConfig>& slots, const std::string& sysfsRoot) {
  const std::string devices = sysfsRoot + "/bus/usb/devices/";
  std::vector<std::string> absent;
  for (const SlotConfig& slot : slots) {
    // The names were checked (IsPortName): digits, '-' and '.', nothing that could leave the tree.
    if (!IsPortName(slot.port)) continue;
    // A port with nothing plugged in has no device entry but is still listed by its hub, so only
    // the lack of both makes it absent.
    if (Exists(devices + slot.port) || Exists(HubPortEntry(devices, slot.port))) continue;
    absent.push_back(slot.port);
  }
  return absent;
}

}  // namespace torv
