// What the service tier's guest tests share: commands run as the guest's root, the station's unit
// as systemctl shows it, its record log, and four emulated devices behind HID gadgets on
// dummy_hcd's ports (the usb tier's gadget front).
#pragma once
#include <QJsonObject>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/usb_support.h"

namespace torv::service {

using kernel::GadgetDevice;
using kernel::MsSince;
using kernel::PrintFigure;
using kernel::SteadyClock;

inline constexpr char kUnit[] = "torv-station.service";
inline constexpr char kPortsFile[] = "/etc/torv-station/ports.conf";
inline constexpr char kStationConf[] = "/etc/torv-station/station.conf";
// station.conf's database: a server that is not there (the guest has none), so the records wait
// and the station says so; its tags go on every record.
inline constexpr char kStationConfText[] =
    "# as the README's unattended setup has it\n"
    "records-db=host=/run/torv-no-database dbname=torv_line user=torv_station\n"
    "tag=order=WO-SVC\n"
    "tag=line=3\n"
    "listen=8080\n";
inline constexpr char kRecordLog[] = "/var/lib/torv-station/updates.jsonl";
// Drop-ins of the tests' own, gone at the next boot.
inline constexpr char kDropInDir[] = "/run/systemd/system/torv-station.service.d";
inline constexpr int kPorts = 4;

struct CommandResult {
  int status = -1;     // the shell's exit status; -1 when it could not run or was killed
  std::string output;  // standard output and error, together
};
// Runs `command` with /bin/sh; its output is echoed to the console when it fails.
CommandResult Shell(const std::string& command);
// The command's output without its trailing newline; empty when it failed.
std::string Output(const std::string& command);

// One property of the station's unit (systemctl show -p NAME --value).
std::string UnitProperty(const std::string& name);
// Waits up to `limitMs` until the unit's ActiveState is `state`.
bool WaitForUnitState(const std::string& state, std::uint32_t limitMs);
// Writes a drop-in for the station's unit (`text` is its [Service] lines) and reloads systemd;
// empty text removes it.
bool SetDropIn(const std::string& name, const std::string& text);
// The last `lines` lines of the unit's journal, for a failure's message.
std::string UnitJournal(int lines = 60);

// The record log as it is now.
struct RecordLog {
  std::vector<QJsonObject> records;
  std::size_t unreadableLines = 0;  // lines that are no JSON object
  bool endsWithNewline = true;      // false: the last line is torn
};
RecordLog ReadRecordLog();
// Waits up to `limitMs` until the log holds `count` records; returns the log as it then is. Gives
// up early when the unit has failed.
RecordLog WaitForRecords(std::size_t count, std::uint32_t limitMs);

// The USB port (sysfs name of the usb_device) behind dummy_hcd's device controller `index`: the root
// hub port 1 of the host controller that pairs with it.
std::string PortOfController(int index);
// "slot-N=PORT" lines for the four controllers.
std::string PortsFileText();

// Four devices, each on its controller, with serial numbers `prefix` + index; the device at
// `faulty` (if any) carries a wrong chip ID, so its update fails at the chip check.
std::vector<std::unique_ptr<GadgetDevice>> PlugFour(const std::string& prefix, int faulty = -1);
// True when every device but `faulty` has restarted into update mode (its update is past the
// checks and erase) within `limitMs`.
bool WaitUntilUpdating(std::vector<std::unique_ptr<GadgetDevice>>& devices, int faulty,
                       std::uint32_t limitMs);
// The image every healthy update must leave in the device's memory.
std::vector<std::uint8_t> Image();
std::vector<std::uint8_t> MemoryOf(GadgetDevice& device);

// Every hidraw node with its group and mode (in the guest, only the gadgets make hidraw nodes).
struct NodeAccess {
  std::string devnode;
  std::string hidId;  // HID_ID of its hid parent
  std::string group;
  unsigned mode = 0;
};
std::vector<NodeAccess> HidrawNodes();

}  // namespace torv::service
