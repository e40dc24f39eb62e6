// The tool and the station side by side, two programs on one machine over a real USB stack: this
// process updates device A as the tool does (its engine on the Linux backend, the udev watcher, the
// chip's real pauses) while `torv-station --headless` runs as a child process, and device B arrives
// while both run. Every program of ours locks the node it opens, so the station must leave A alone
// as another program's unit, its restart included, and update B; the tool must not notice it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/station/station_cli.h"
#include "kernel/guest_update_rig.h"
#include "kernel/usb_station_support.h"
#include "kernel/usb_support.h"
#include "link/command_reports.h"

namespace torv::kernel {
namespace {

using UsbRig = UpdateRig<GadgetDevice>;

constexpr std::uint32_t kEnumerationLimitMs = 5000;
constexpr char kSerialA[] = "TORVSIDEA";
constexpr char kSerialB[] = "TORVSIDEB";
// An update at the chip's pauses takes about 40 s here; these are far beyond it.
constexpr std::uint32_t kToolLimitMs = 180000;
constexpr double kStationUpdateLimitMs = 180000;
// The station's start (a process under TCG) and its busy grace of 1 s.
constexpr double kStationSeesALimitMs = 30000;
constexpr double kStopLimitMs = 30000;

// The USB port of the device of ours with this serial number, once it is enumerated (nothing is
// opened); empty when it did not appear within `limitMs`.
std::string PortOfSerial(HidPlatform& platform, const std::string& serial, std::uint32_t limitMs) {
  const auto start = SteadyClock::now();
  do {
    HidEnumeration snapshot;
    if (platform.Enumerate(snapshot)) {
      for (const HidInterfaceEntry& entry : snapshot.entries) {
        if (entry.serial == serial && !entry.port.empty()) return entry.port;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (MsSince(start) < limitMs);
  return {};
}

bool WaitUntil(const std::function<bool()>& done, double limitMs) {
  const auto start = SteadyClock::now();
  while (!done()) {
    if (MsSince(start) > limitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// From the restart the tool asked of A to the worker's first command in update mode: under the
// re-enumeration timer's period when one of the tool's probes found A back; -1 when either is
// missing.
long long RestartToWorkerMs(UsbRig& rig) {
  return rig.plugged.front.WithDevice([](sim::EmulatedDevice& d) {
    const auto outputs = d.GetTranscript().Outputs();
    const auto restart = std::find_if(outputs.begin(), outputs.end(), [](const auto& e) {
      return e.Opcode() == OP_CONTROL && e.Byte(3) == CONTROL_RESTART;
    });
    const auto worker = std::find_if(restart, outputs.end(),
                                     [](const auto& e) { return e.identity == sim::Identity::kUpdateModeA; });
    if (worker == outputs.end()) return -1LL;
    return static_cast<long long>(worker->timeMs) - static_cast<long long>(restart->timeMs);
  });
}

// The time a headless line starts with.
QDateTime TimeOf(const std::string& line) {
  return QDateTime::fromString(QString::fromStdString(line.substr(0, line.find(' '))), Qt::ISODateWithMs);
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Which slots the station has: a ports file naming A's and B's ports, or none at all (a slot for
// every port where a device of ours appears).
enum class StationSlots { kPortsFile, kNone };

void RunSideBySide(StationSlots kind) {
  const std::string name = kind == StationSlots::kPortsFile ? "side-ports-file" : "side-no-ports";
  const std::vector<std::uint8_t> image = PreparedImage();
  UsbRig rig{1, sim::DeviceOptions{}, GadgetOn(0, kSerialA)};
  ASSERT_TRUE(rig.plugged.started) << rig.plugged.front.Error();
  GadgetDevice b(sim::DeviceOptions{}, GadgetOn(1, kSerialB));
  ASSERT_TRUE(b.started) << b.front.Error();
  const std::string portA = PortOfSerial(rig.backend, kSerialA, kEnumerationLimitMs);
  const std::string portB = PortOfSerial(rig.backend, kSerialB, kEnumerationLimitMs);
  ASSERT_FALSE(portA.empty());
  ASSERT_FALSE(portB.empty());
  ASSERT_NE(portA, portB);
  // B waits unplugged: it arrives while both programs run, as the next unit on the line does.
  ASSERT_TRUE(b.front.Unplug());
  ASSERT_TRUE(SettleUdev());

  // The station finds its ports file where it looks by default, under $XDG_CONFIG_HOME; without
  // one, that place is empty.
  const std::string configHome = "/tmp/" + name + "-config";
  ::mkdir(configHome.c_str(), 0755);
  ::mkdir((configHome + "/torv-station").c_str(), 0755);
  const std::string portsFile = configHome + "/torv-station/ports.conf";
  ::unlink(portsFile.c_str());
  if (kind == StationSlots::kPortsFile) {
    std::ofstream(portsFile) << "# the station's two slots\nA=" << portA << "\nB=" << portB << "\n";
  }
  const std::string labelA = kind == StationSlots::kPortsFile ? "A" : portA;
  const std::string labelB = kind == StationSlots::kPortsFile ? "B" : portB;
  const std::string slotA = "slot " + labelA + " [" + portA + "] ";
  const std::string slotB = "slot " + labelB + " [" + portB + "] ";
  const std::string log = "/tmp/" + name + ".jsonl";
  ::unlink(log.c_str());

  rig.dialog.record.SetChecked(IDC_MTP, true);
  ASSERT_TRUE(rig.Open());

  // The line, on a thread of its own while this one plays the tool's dialog thread (which the
  // update blocks for seconds at a time): the station starts once the tool holds A, and B is
  // plugged in once the station has seen A.
  std::unique_ptr<StationChild> station;
  bool toolHoldsA = false;
  bool stationSawA = false;
  bool pluggedB = false;
  bool stationEndedB = false;
  std::thread line([&] {
    // The tool's link is open from its first command until the restart.
    toolHoldsA = WaitUntil(
        [&] {
          return rig.plugged.front.WithDevice(
              [](sim::EmulatedDevice& d) { return !d.GetTranscript().Outputs().empty(); });
        },
        kToolLimitMs);
    station = std::make_unique<StationChild>(name, std::vector<std::string>{"--headless", "--log=" + log},
                                             std::vector<std::string>{"XDG_CONFIG_HOME=" + configHome});
    stationSawA = station->WaitForOutput(slotA + "in use by another program (", kStationSeesALimitMs);
    pluggedB = b.front.Plug();
    stationEndedB = station->WaitForOutput(slotB + "result ", kStationUpdateLimitMs);
  });
  const bool toolFinished = rig.Update(kToolLimitMs);
  const QDateTime toolEnded = QDateTime::currentDateTimeUtc();
  line.join();
  rig.Close();
  ASSERT_NE(station, nullptr);
  ASSERT_TRUE(station->StartError().empty()) << station->StartError();
  // The tool has let A go: still nothing but an unplug makes A the station's (longer than an
  // arrival's settling).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto stopAt = SteadyClock::now();
  station->Signal(SIGINT);
  const bool stopped = station->Wait(kStopLimitMs);
  const double stopS = MsSince(stopAt) / 1000.0;
  const std::string out = station->Out();
  std::printf("torv-station --headless (%s), stopped after %.1f s:\n%s--- its stderr\n%s", name.c_str(),
              stopS, out.c_str(), station->Err().c_str());

  EXPECT_TRUE(toolHoldsA) << "the tool's update never reached A";
  EXPECT_TRUE(stationSawA) << "the station never told of A\n" << station->Describe();
  EXPECT_TRUE(pluggedB) << b.front.Error();
  EXPECT_TRUE(stationEndedB) << "the station never ended B's update\n" << station->Describe();

  // The tool: "Update OK!", A's memory the image, through its restart into update mode A.
  EXPECT_TRUE(toolFinished) << "the tool's Update button never came back";
  EXPECT_EQ(rig.dialog.record.Messages(), std::vector<test::ShownMessage>{kUpdateOk});
  EXPECT_TRUE(MtpOf(rig.plugged) == image) << "A's memory holds the image";
  EXPECT_EQ(rig.plugged.front.WithDevice([](sim::EmulatedDevice& d) { return d.RestartCount(); }), 1U);

  // The station: stopped by SIGINT, at once (nothing was running), with the headless status.
  EXPECT_TRUE(stopped) << station->Describe();
  EXPECT_EQ(station->ExitStatus(), STATION_EXIT_OK) << station->Describe();
  // A's slot: A is another program's unit and is never taken. When the station first looks at A
  // decides how it gets there: held (before its restart, or after it, once the tool's worker has
  // it), or seen in update mode between the restart and the worker's connect, when it is taken for
  // a new unit and found held as its settling ends.
  const std::vector<std::string> linesA = LinesWith(out, slotA);
  EXPECT_FALSE(LinesWith(out, slotA + "in use by another program (").empty()) << out;
  for (const std::string& text : linesA) {
    const bool allowed = text.find(slotA + "in use by another program (") != std::string::npos ||
                         text.find(slotA + "arrived (") != std::string::npos ||
                         text.find(slotA + "left") != std::string::npos;
    EXPECT_TRUE(allowed) << "the station took A: " << text << "\n" << out;
  }
  EXPECT_EQ(LinesWith(out, slotB + "result OK: \"Update OK!\"").size(), 1U) << out;
  EXPECT_EQ(LinesWith(out, "summary: 1 updated OK, 0 failed, 2 slots").size(), 1U) << out;

  // One record, B's, and B's memory the image.
  const StationRecords records = ReadStationRecords(log);
  EXPECT_EQ(records.unreadableLines, 0U);
  ASSERT_EQ(records.count, 1U) << ReadWhole(log);
  const auto record = records.bySerial.find(kSerialB);
  ASSERT_NE(record, records.bySerial.end()) << ReadWhole(log);
  ExpectUpdated(record->second, b, image);
  EXPECT_EQ(record->second["port"].toString().toStdString(), portB);
  EXPECT_EQ(record->second["slot"].toString().toStdString(), labelB);
  // Side by side: B's update began before the tool was done with A.
  const QDateTime startedB = QDateTime::fromString(record->second["start"].toString(), Qt::ISODateWithMs);
  EXPECT_LT(startedB, toolEnded);
  // How the station first saw A, and how long after its start: a look that takes longer than the
  // tool's first half (chip check to restart) misses A held in normal firmware.
  const std::string firstA = linesA.empty() ? "" : linesA.front();
  const char* firstSeenAs = "never";
  if (firstA.find("in use by another program (normal firmware)") != std::string::npos) {
    firstSeenAs = "held_before_restart";
  } else if (firstA.find("in use by another program (") != std::string::npos) {
    firstSeenAs = "held_after_restart";
  } else if (!firstA.empty()) {
    firstSeenAs = "ready_after_restart";
  }
  const std::vector<std::string> started = LinesWith(out, "station started");
  const double firstSeenAfterS =
      started.empty() || firstA.empty()
          ? -1.0
          : static_cast<double>(TimeOf(started.front()).msecsTo(TimeOf(firstA))) / 1000.0;
  PrintFigure(
      "usb_side_by_side slots=%s tool_wall_s=%.1f tool_restart_to_worker_ms=%lld a_first_seen=%s "
      "a_first_seen_after_station_start_s=%.1f station_b_started_before_tool_ended_s=%.1f stop_s=%.1f",
      kind == StationSlots::kPortsFile ? "ports_file" : "none", rig.wallMs / 1000.0, RestartToWorkerMs(rig),
      firstSeenAs, firstSeenAfterS, static_cast<double>(startedB.msecsTo(toolEnded)) / 1000.0, stopS);
}

TEST(UsbSideBySide, TheToolUpdatesOneDeviceWhileTheStationWithAPortsFileUpdatesTheOther) {
  RunSideBySide(StationSlots::kPortsFile);
}

TEST(UsbSideBySide, TheToolUpdatesOneDeviceWhileTheStationWithNoPortsNamedUpdatesTheOther) {
  RunSideBySide(StationSlots::kNone);
}

}  // namespace
}  // namespace torv::kernel
