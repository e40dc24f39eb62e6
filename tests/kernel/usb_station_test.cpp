// torv-station --once, the program as it is installed, over a real USB stack: several gadgets on
// dummy_hcd's ports, each updated by a slot of its own through usbcore, usbhid, hidraw and udevd,
// restart included; the same four again by four single-slot stations at once, the control that
// tells the station's own cost from the emulated machine's; then four with one unplugged in the
// middle of its write. The program runs as a child process; the gadgets and their emulated devices
// live in this one.
#include <unistd.h>

#include <QDateTime>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "app/station/station_cli.h"
#include "kernel/usb_station_support.h"
#include "kernel/usb_support.h"
#include "platform/linux_hid_platform.h"
#include "torv/identifiers.h"
#include "update/messages.h"

namespace torv::kernel {
namespace {

constexpr std::uint32_t kEnumerationLimitMs = 5000;
// The program's own limit: well beyond four updates at the chip's pauses, short of the tier's.
constexpr double kRunLimitMs = 240000;

struct StationRun {
  int exitStatus = -1;  // -1: killed, or did not end by itself
  double wallS = 0;
  double cpuBusyPercent = 0;  // of the guest's processors, over the run
  std::string out;            // each station's output, one after the other
  std::string described;      // exit status and output of each, for failure messages
  StationRecords records;     // of every station of the run
};

// Runs `torv-station --once`: one station without slot options when `slotOptions` is empty, else
// one per entry (its slot options), all at once. Each writes /tmp/NAME-I.jsonl. The run's exit
// status is the first one that is not 0 (all must end); its wall time lasts until the last ended.
StationRun RunStationsOnce(const std::string& name,
                           const std::vector<std::vector<std::string>>& slotOptions) {
  StationRun run;
  std::vector<std::unique_ptr<StationChild>> stations;
  std::vector<std::string> logs;
  const CpuTicks ticksBefore = ReadCpuTicks();
  const auto start = SteadyClock::now();
  for (std::size_t i = 0; i < std::max<std::size_t>(slotOptions.size(), 1); ++i) {
    const std::string each = name + "-" + std::to_string(i);
    logs.push_back("/tmp/" + each + ".jsonl");
    ::unlink(logs.back().c_str());
    std::vector<std::string> arguments{"--once", "--log=" + logs.back()};
    if (i < slotOptions.size())
      arguments.insert(arguments.end(), slotOptions[i].begin(), slotOptions[i].end());
    stations.push_back(std::make_unique<StationChild>(each, arguments));
  }
  run.exitStatus = 0;
  for (auto& station : stations) {
    const double leftMs = kRunLimitMs - MsSince(start);
    station->Wait(std::max(leftMs, 0.0));
    if (run.exitStatus == 0) run.exitStatus = station->ExitStatus();
  }
  run.wallS = MsSince(start) / 1000.0;
  run.cpuBusyPercent = BusyPercent(ticksBefore, ReadCpuTicks());
  for (std::size_t i = 0; i < stations.size(); ++i) {
    const std::string out = stations[i]->Out();
    std::printf("torv-station --once (%s-%zu): exit %d after %.1f s\n%s", name.c_str(), i,
                stations[i]->ExitStatus(), stations[i]->WallS(), out.c_str());
    run.out += out;
    run.described += stations[i]->Describe();
    const StationRecords records = ReadStationRecords(logs[i]);
    run.records.count += records.count;
    run.records.unreadableLines += records.unreadableLines;
    run.records.bySerial.insert(records.bySerial.begin(), records.bySerial.end());
  }
  std::printf("%s: %zu station(s), %.1f s, guest processors %.0f%% busy\n", name.c_str(), stations.size(),
              run.wallS, run.cpuBusyPercent);
  std::fflush(stdout);
  return run;
}

StationRun RunStationOnce(const std::string& name) { return RunStationsOnce(name, {}); }

double RecordSeconds(const QJsonObject& record) {
  const QDateTime start = QDateTime::fromString(record["start"].toString(), Qt::ISODateWithMs);
  const QDateTime end = QDateTime::fromString(record["end"].toString(), Qt::ISODateWithMs);
  return static_cast<double>(start.msecsTo(end)) / 1000.0;
}

std::string SerialOf(int index) { return "TORVUSB" + std::to_string(index); }

// `count` devices in normal firmware, each behind a gadget of its own with its own serial number,
// all enumerated and settled before the station starts.
std::vector<std::unique_ptr<GadgetDevice>> PlugDevices(int count) {
  std::vector<std::unique_ptr<GadgetDevice>> gadgets;
  for (int i = 0; i < count; ++i) {
    gadgets.push_back(std::make_unique<GadgetDevice>(sim::DeviceOptions{}, GadgetOn(i, SerialOf(i))));
    EXPECT_TRUE(gadgets.back()->started) << i << ": " << gadgets.back()->front.Error();
  }
  LinuxHidPlatform platform;
  EXPECT_EQ(
      WaitForNodes(platform, PRODUCT_VID, PRODUCT_PID, static_cast<std::size_t>(count), kEnumerationLimitMs)
          .size(),
      static_cast<std::size_t>(count));
  EXPECT_TRUE(SettleUdev());
  return gadgets;
}

// The USB port of each device of ours by its serial number (enumeration only: nothing is opened).
std::map<std::string, std::string> PortsBySerial() {
  std::map<std::string, std::string> ports;
  LinuxHidPlatform platform;
  HidEnumeration snapshot;
  if (!platform.Enumerate(snapshot)) return ports;
  for (const HidInterfaceEntry& entry : snapshot.entries) {
    if (!entry.serial.empty()) ports[entry.serial] = entry.port;
  }
  return ports;
}

// Each run plugs its devices afresh: one device alone, four on one station of four slots, and the
// same four on four single-slot stations at once. The last has the same emulated machine (one
// guest processor, the gadgets' threads in this process, dummy_hcd) but no station in common, so
// what the four-slot station costs beyond it is the station's own.
TEST(UsbStation, OnceUpdatesEveryDeviceEachOnItsOwnPort) {
  struct Form {
    const char* name;
    int devices;
    bool stationPerDevice;
  };
  constexpr Form kForms[] = {{"one", 1, false}, {"four", 4, false}, {"four_processes", 4, true}};
  const std::vector<std::uint8_t> image = PreparedImage();
  std::map<std::string, double> wallS;
  std::map<std::string, double> longestUpdateS;
  std::map<std::string, double> busyPercent;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    auto gadgets = PlugDevices(form.devices);
    if (HasFailure()) return;
    std::vector<std::vector<std::string>> slotOptions;
    if (form.stationPerDevice) {
      const auto ports = PortsBySerial();
      for (int i = 0; i < form.devices; ++i) {
        const auto port = ports.find(SerialOf(i));
        ASSERT_NE(port, ports.end()) << SerialOf(i) << " is not enumerated";
        slotOptions.push_back({"--port=S" + std::to_string(i) + "=" + port->second});
      }
    }
    const StationRun run = RunStationsOnce(std::string("station-") + form.name, slotOptions);
    ASSERT_EQ(run.exitStatus, STATION_EXIT_OK) << run.described;
    const int perStation = form.stationPerDevice ? 1 : form.devices;
    const std::string summary = "summary: " + std::to_string(perStation) + " updated OK, 0 failed, " +
                                std::to_string(perStation) + (perStation == 1 ? " slot\n" : " slots\n");
    std::size_t summaries = 0;
    for (std::size_t at = run.out.find(summary); at != std::string::npos;
         at = run.out.find(summary, at + 1)) {
      ++summaries;
    }
    EXPECT_EQ(summaries, form.stationPerDevice ? static_cast<std::size_t>(form.devices) : 1U) << run.out;
    ASSERT_EQ(run.records.count, static_cast<std::size_t>(form.devices)) << run.described;
    EXPECT_EQ(run.records.unreadableLines, 0U);
    std::set<std::string> ports;
    QDateTime latestStart;
    QDateTime earliestEnd;
    for (int i = 0; i < form.devices; ++i) {
      SCOPED_TRACE(SerialOf(i));
      const auto it = run.records.bySerial.find(SerialOf(i));
      ASSERT_NE(it, run.records.bySerial.end()) << "no record carries this device's serial number";
      ExpectUpdated(it->second, *gadgets[static_cast<std::size_t>(i)], image);
      ports.insert(it->second["port"].toString().toStdString());
      longestUpdateS[form.name] = std::max(longestUpdateS[form.name], RecordSeconds(it->second));
      const QDateTime start = QDateTime::fromString(it->second["start"].toString(), Qt::ISODateWithMs);
      const QDateTime end = QDateTime::fromString(it->second["end"].toString(), Qt::ISODateWithMs);
      if (!latestStart.isValid() || start > latestStart) latestStart = start;
      if (!earliestEnd.isValid() || end < earliestEnd) earliestEnd = end;
      // The device went through its restart and came back with the image's identity.
      EXPECT_GE(gadgets[static_cast<std::size_t>(i)]->front.GetCounters().binds, 2U);
    }
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(form.devices)) << "one port each";
    // The sanity bound, in place of one on the wall times (which the host's load moves): the updates
    // ran at once, every one of them under way at one moment.
    EXPECT_LT(latestStart, earliestEnd) << "the updates ran one after another";
    wallS[form.name] = run.wallS;
    busyPercent[form.name] = run.cpuBusyPercent;
  }
  const double ratio = wallS["four"] / wallS["one"];
  const double ratioProcesses = wallS["four_processes"] / wallS["one"];
  PrintFigure(
      "usb_station_once one_device_wall_s=%.1f four_devices_wall_s=%.1f ratio=%.2f "
      "four_single_slot_stations_wall_s=%.1f ratio_four_stations=%.2f "
      "longest_update_s one=%.1f four=%.1f four_stations=%.1f "
      "guest_cpu_busy_percent one=%.0f four=%.0f four_stations=%.0f",
      wallS["one"], wallS["four"], ratio, wallS["four_processes"], ratioProcesses, longestUpdateS["one"],
      longestUpdateS["four"], longestUpdateS["four_processes"], busyPercent["one"], busyPercent["four"],
      busyPercent["four_processes"]);
}

TEST(UsbStation, OnceWithOneDeviceUnpluggedDuringItsWrite) {
  const std::vector<std::uint8_t> image = PreparedImage();
  auto gadgets = PlugDevices(4);
  if (HasFailure()) return;
  constexpr int kPulled = 2;
  gadgets[kPulled]->front.WithDevice([](sim::EmulatedDevice& d) {
    return d.AddFaultRule(sim::When(NthBodyPage(150), sim::UnplugDevice()));
  });
  const StationRun run = RunStationOnce("station-unplugged");
  EXPECT_EQ(run.exitStatus, STATION_EXIT_FAILED) << run.described;
  EXPECT_NE(run.out.find("summary: 3 updated OK, 1 failed, 4 slots"), std::string::npos) << run.out;
  ASSERT_EQ(run.records.count, 4U) << run.described;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(SerialOf(i));
    const auto it = run.records.bySerial.find(SerialOf(i));
    ASSERT_NE(it, run.records.bySerial.end()) << "no record carries this device's serial number";
    GadgetDevice& gadget = *gadgets[static_cast<std::size_t>(i)];
    if (i != kPulled) {
      ExpectUpdated(it->second, gadget, image);
      continue;
    }
    // What the tool shows when the device goes in the middle of the body write; the header, written
    // last, was never written, so the half-written image does not look valid.
    EXPECT_FALSE(it->second["ok"].toBool());
    EXPECT_EQ(Texts(it->second),
              (std::vector<std::string>{std::string(msg::MTP_WRITE_FAILED), std::string(msg::WRITE_FAILED)}));
    EXPECT_FALSE(gadget.front.IsPlugged());
    const std::vector<std::uint8_t> memory = MtpOf(gadget);
    EXPECT_FALSE(std::equal(memory.begin(), memory.begin() + HEADER_SIZE, image.begin()));
  }
  PrintFigure("usb_station_once_unplugged wall_s=%.1f exit=%d guest_cpu_busy_percent=%.0f", run.wallS,
              run.exitStatus, run.cpuBusyPercent);
}

}  // namespace
}  // namespace torv::kernel
