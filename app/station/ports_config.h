// The station's ports: "LABEL=PORT" assignments from --port or from the ports file, one slot each.
// The file is read whole (it is a few lines, so it is bounded) and then parsed from memory, so that
// the parser can be fed any bytes (tests/fuzz/ports_text_fuzz.cpp).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "station/station.h"

namespace torv {

inline constexpr std::size_t SLOT_LABEL_MAX_BYTES = 32;
inline constexpr std::size_t PORTS_LINE_MAX_BYTES = 256;
inline constexpr std::size_t PORTS_FILE_MAX_BYTES = std::size_t{64} * 1024;

// "LABEL=PORT": a label of 1 to 32 bytes of UTF-8 without control characters, and a port as sysfs
// names it. False with the reason otherwise.
bool ParsePortAssignment(std::string_view text, SlotConfig& slot, std::string& error);

// What is said of a slot whose label or port was named before: the same words for --port and for
// the file. "slot B=1-1: each label and each port may be named once"
std::string NamedTwiceReason(const SlotConfig& slot);

// One LABEL=PORT per line, optionally followed by " package=NAME", which pins the slot to the
// package of that name, and by " always-write", which has the slot write every unit without a check; blanks
// around a line and around its '=' are layout; blank lines and lines starting with # are skipped. A label or
// port named twice is refused. `name` stands for the text in errors ("NAME:LINE: reason"). False with the
// first fault; `slots` is then empty.
bool ParsePortsText(std::string_view text, const std::string& name, std::vector<SlotConfig>& slots,
                    std::string& error);

enum class PortsFile {
  kNamed,    // given with --config: it must be there and readable
  kDefault,  // the default place: a missing file means no ports
};
// Reads a small file of the station's settings (a regular file of at most PORTS_FILE_MAX_BYTES):
// `what` names it in errors ("ports file"). A default file that is not there is `missing`, no error.
bool ReadStationFile(const std::string& path, PortsFile kind, const char* what, std::string& text,
                     bool& missing, std::string& error);
// Reads the ports file (a regular file of at most PORTS_FILE_MAX_BYTES) and parses it. False with
// the file and the reason when it cannot be read or is not a ports file.
bool ReadPortsConfig(const std::string& path, PortsFile kind, std::vector<SlotConfig>& slots,
                     std::string& error);

// $CONFIGURATION_DIRECTORY/ports.conf (a service), else $XDG_CONFIG_HOME/torv-station/ports.conf,
// else ~/.config/torv-station/ports.conf; empty when none is set.
std::string DefaultPortsConfigPath();

// The ports of `slots` that this machine does not have now, in their order: no device on the port
// (sysfsRoot/bus/usb/devices/PORT) and no hub that has it (its hub's portN entry). A hub plugged
// in later makes them real, so they are only worth a word at start.
std::vector<std::string> AbsentPorts(const std::vector<SlotConfig>& slots, const std::string& sysfsRoot);

}  // namespace torv
