// torv-station --once, the program as it is installed, over a real USB stack: several gadgets on
// dummy_hcd's ports, each updated by a slot of its own through usbcore, usbhid, hidraw and udevd,
// restart included; then four again with one unplugged in the middle of its write. The program
// runs as a child process; the gadgets and their emulated devices live in this one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "image/embedded_image.h"
#include "kernel/usb_support.h"
#include "platform/linux_hid_platform.h"
#include "station/sha256.h"
#include "app/station/station_cli.h"
#include "torv/identifiers.h"
#include "update/messages.h"

extern char** environ;

namespace torv::kernel {
namespace {

constexpr char kStationProgram[] = "/usr/bin/torv-station";
constexpr std::uint32_t kEnumerationLimitMs = 5000;
// The program's own limit: well beyond four updates at the chip's pauses, short of the tier's.
constexpr double kRunLimitMs = 240000;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The guest's processor time so far in clock ticks: busy (user, nice, system, irq, softirq) and all.
std::pair<double, double> CpuTicks() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
  const double busy = user + nice + system + irq + softirq;
  return {busy, busy + idle + iowait};
}

struct StationRun {
  int exitStatus = -1;  // -1: killed, or did not end by itself
  double wallS = 0;
  double cpuBusyPercent = 0;  // of the guest's processors, over the run
  std::string out;
  std::string err;
  std::map<std::string, QJsonObject> recordsBySerial;
  std::size_t records = 0;
  std::size_t unreadableLines = 0;
};

// Runs `torv-station --once --log /tmp/NAME.jsonl` to its end (killed after kRunLimitMs).
StationRun RunStationOnce(const std::string& name) {
  StationRun run;
  const std::string log = "/tmp/" + name + ".jsonl";
  const std::string out = "/tmp/" + name + ".out";
  const std::string err = "/tmp/" + name + ".err";
  ::unlink(log.c_str());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string arg0 = "torv-station";
  std::string once = "--once";
  std::string logOption = "--log=" + log;
  char* argv[] = {arg0.data(), once.data(), logOption.data(), nullptr};
  const auto start = SteadyClock::now();
  const auto ticksBefore = CpuTicks();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kStationProgram, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.err = std::string("cannot start ") + kStationProgram + ": " + std::strerror(spawned);
    return run;
  }
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 || MsSince(start) > kRunLimitMs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.wallS = MsSince(start) / 1000.0;
  const auto ticksAfter = CpuTicks();
  if (ticksAfter.second > ticksBefore.second) {
    run.cpuBusyPercent =
        100.0 * (ticksAfter.first - ticksBefore.first) / (ticksAfter.second - ticksBefore.second);
  }
  if (status != -1 && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  run.out = ReadWhole(out);
  run.err = ReadWhole(err);
  std::printf("torv-station --once (%s): exit %d after %.1f s, guest processors %.0f%% busy\n%s",
              name.c_str(), run.exitStatus, run.wallS, run.cpuBusyPercent, run.out.c_str());
  std::istringstream lines(ReadWhole(log));
  for (std::string line; std::getline(lines, line);) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
    if (!document.isObject()) {
      ++run.unreadableLines;
      continue;
    }
    ++run.records;
    run.recordsBySerial[document.object()["serial"].toString().toStdString()] = document.object();
  }
  return run;
}

std::vector<std::string> Texts(const QJsonObject& record) {
  std::vector<std::string> texts;
  for (const auto& value : record["texts"].toArray()) texts.push_back(value.toString().toStdString());
  return texts;
}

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

std::vector<std::uint8_t> Image() {
  WorkingImage image{};
  PrepareImage(image);
  return {image.begin(), image.begin() + static_cast<long>(IMAGE_SIZE)};
}

std::vector<std::uint8_t> MemoryOf(GadgetDevice& gadget) {
  return gadget.front.WithDevice([](sim::EmulatedDevice& d) {
    const auto& cells = d.Mtp().Bytes();
    return std::vector<std::uint8_t>(cells.begin(), cells.begin() + static_cast<long>(IMAGE_SIZE));
  });
}

std::string Describe(const StationRun& run) {
  return "exit " + std::to_string(run.exitStatus) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

// Checks one record of a run that ended "Update OK!" and the memory of its device.
void ExpectUpdated(const QJsonObject& record, GadgetDevice& gadget, const std::vector<std::uint8_t>& image) {
  EXPECT_TRUE(record["ok"].toBool());
  EXPECT_FALSE(record["interrupted"].toBool());
  EXPECT_EQ(Texts(record), std::vector<std::string>{std::string(msg::UPDATE_OK)});
  EXPECT_EQ(record["memory"].toString(), "MTP");
  EXPECT_EQ(record["identity"].toString(), "normal firmware");
  EXPECT_EQ(record["imageSha256"].toString().toStdString(), Sha256Hex(image.data(), image.size()));
  EXPECT_TRUE(MemoryOf(gadget) == image) << "the device's memory holds the image";
}

TEST(UsbStation, OnceUpdatesEveryDeviceEachOnItsOwnPort) {
  const std::vector<std::uint8_t> image = Image();
  std::map<int, double> wallS;
  std::map<int, double> longestUpdateS;
  std::map<int, double> busyPercent;
  for (const int count : {1, 4}) {
    SCOPED_TRACE(std::to_string(count) + " devices");
    auto gadgets = PlugDevices(count);
    if (HasFailure()) return;
    const StationRun run = RunStationOnce("station-" + std::to_string(count));
    ASSERT_EQ(run.exitStatus, STATION_EXIT_OK) << Describe(run);
    EXPECT_NE(run.out.find("summary: " + std::to_string(count) + " updated OK, 0 failed, " +
                           std::to_string(count) + (count == 1 ? " slot\n" : " slots\n")),
              std::string::npos)
        << run.out;
    ASSERT_EQ(run.records, static_cast<std::size_t>(count)) << Describe(run);
    EXPECT_EQ(run.unreadableLines, 0U);
    std::set<std::string> ports;
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(SerialOf(i));
      const auto it = run.recordsBySerial.find(SerialOf(i));
      ASSERT_NE(it, run.recordsBySerial.end()) << "no record carries this device's serial number";
      ExpectUpdated(it->second, *gadgets[static_cast<std::size_t>(i)], image);
      ports.insert(it->second["port"].toString().toStdString());
      longestUpdateS[count] = std::max(longestUpdateS[count], RecordSeconds(it->second));
      // The device went through its restart and came back with the image's identity.
      EXPECT_GE(gadgets[static_cast<std::size_t>(i)]->front.GetCounters().binds, 2U);
    }
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(count)) << "one port each";
    wallS[count] = run.wallS;
    busyPercent[count] = run.cpuBusyPercent;
  }
  PrintFigure(
      "usb_station_once one_device_wall_s=%.1f four_devices_wall_s=%.1f ratio=%.2f "
      "longest_update_s one=%.1f four=%.1f guest_cpu_busy_percent one=%.0f four=%.0f",
      wallS[1], wallS[4], wallS[4] / wallS[1], longestUpdateS[1], longestUpdateS[4], busyPercent[1],
      busyPercent[4]);
}

TEST(UsbStation, OnceWithOneDeviceUnpluggedDuringItsWrite) {
  const std::vector<std::uint8_t> image = Image();
  auto gadgets = PlugDevices(4);
  if (HasFailure()) return;
  constexpr int kPulled = 2;
  gadgets[kPulled]->front.WithDevice([](sim::EmulatedDevice& d) {
    return d.AddFaultRule(sim::When(NthBodyPage(150), sim::UnplugDevice()));
  });
  const StationRun run = RunStationOnce("station-unplugged");
  EXPECT_EQ(run.exitStatus, STATION_EXIT_FAILED) << Describe(run);
  EXPECT_NE(run.out.find("summary: 3 updated OK, 1 failed, 4 slots"), std::string::npos) << run.out;
  ASSERT_EQ(run.records, 4U) << Describe(run);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(SerialOf(i));
    const auto it = run.recordsBySerial.find(SerialOf(i));
    ASSERT_NE(it, run.recordsBySerial.end()) << "no record carries this device's serial number";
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
    const std::vector<std::uint8_t> memory = MemoryOf(gadget);
    EXPECT_FALSE(std::equal(memory.begin(), memory.begin() + HEADER_SIZE, image.begin()));
  }
  PrintFigure("usb_station_once_unplugged wall_s=%.1f exit=%d guest_cpu_busy_percent=%.0f", run.wallS,
              run.exitStatus, run.cpuBusyPercent);
}

}  // namespace
}  // namespace torv::kernel
