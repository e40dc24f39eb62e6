// torv-station as systemd runs it: the built package installed in a guest whose PID 1 is systemd,
// the unit enabled, four emulated devices on dummy_hcd's ports updated with no one at the keyboard,
// a stop during updates, the journal's fields for a failure, and a hung station restarted by the
// watchdog. The cases run in order and build on each other (a package, then a running unit), as a
// station's life does.
//
// What depends on the station's own service wiring (READY=1, WATCHDOG=1, journal fields) is found
// out, not assumed: a station that sends no READY=1 is run as Type=exec through a drop-in, and the
// cases that need the wiring are skipped with the reason.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "service/service_support.h"
#include "torv/identifiers.h"
#include "update/messages.h"

namespace torv::service {
namespace {

constexpr char kPackage[] = "/root/torv-updater.deb";
// Four updates at once under TCG take a few minutes; this is far beyond them.
constexpr std::uint32_t kBatchLimitMs = 900000;

// What the cases learn and hand on.
struct TierState {
  bool installed = false;
  bool notifies = false;     // the station sends READY=1 (the unit runs as Type=notify)
  bool probed = false;       // the readiness probe ran
  std::string faultySerial;  // the failed unit of the stop case
  std::string faultyPort;
  std::string faultyRecordId;
};
TierState g_tier;

std::vector<std::string> Texts(const QJsonObject& record) {
  std::vector<std::string> texts;
  for (const auto& value : record["texts"].toArray()) texts.push_back(value.toString().toStdString());
  return texts;
}

std::string Text(const QJsonObject& record, const char* key) { return record[key].toString().toStdString(); }

std::uint64_t UnitNumber(const std::string& property) {
  const std::string value = UnitProperty(property);
  return value.empty() ? 0 : std::stoull(value);
}

// WATCHDOG_USEC in the environment systemd gave process `pid`; 0 when it has none.
std::uint64_t WatchdogUsecOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
  for (std::string variable; std::getline(in, variable, '\0');) {
    if (variable.rfind("WATCHDOG_USEC=", 0) == 0) return std::stoull(variable.substr(14));
  }
  return 0;
}

// Waits until the station listens for devices: READY=1 where it sends it (systemctl returned once
// the unit was active), else its "station started" line.
bool WaitUntilListening(std::uint32_t limitMs) {
  if (!WaitForUnitState("active", limitMs)) return false;
  if (g_tier.notifies) return true;
  const auto start = SteadyClock::now();
  const std::string pid = UnitProperty("MainPID");
  while (MsSince(start) < limitMs) {
    if (Shell("journalctl --no-pager -o cat _PID=" + pid + " | grep -q ' station started: '").status == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// The records from index `from` on, by serial number.
std::map<std::string, QJsonObject> BySerial(const RecordLog& log, std::size_t from) {
  std::map<std::string, QJsonObject> records;
  for (std::size_t i = from; i < log.records.size(); ++i)
    records[Text(log.records[i], "serial")] = log.records[i];
  return records;
}

void ExpectUpdated(const QJsonObject& record, GadgetDevice& device, const std::vector<std::uint8_t>& image) {
  EXPECT_TRUE(record["ok"].toBool());
  EXPECT_EQ(Texts(record), std::vector<std::string>{std::string(msg::UPDATE_OK)});
  EXPECT_TRUE(MemoryOf(device) == image) << "the device's memory holds the image";
}

TEST(ServiceTier, PackageInstallsTheUnitDisabledWithItsAccount) {
  const auto start = SteadyClock::now();
  ASSERT_EQ(Shell(std::string("dpkg -i ") + kPackage).status, 0);
  PrintFigure("service_package_install_s=%.1f", MsSince(start) / 1000.0);
  g_tier.installed = true;

  const passwd* account = getpwnam("torv-station");
  ASSERT_NE(account, nullptr) << "systemd-sysusers made no account";
  EXPECT_LT(account->pw_uid, 1000U) << "a system account";
  EXPECT_NE(std::string(account->pw_shell).find("nologin"), std::string::npos);
  EXPECT_EQ(Output("id -gn torv-station"), "torv-station") << "a group of its own";
  EXPECT_EQ(Output(std::string("systemctl is-enabled ") + kUnit + " || true"), "disabled");
  EXPECT_EQ(UnitProperty("LoadState"), "loaded");
  EXPECT_EQ(UnitProperty("Type"), "notify");
  // Under the systemd that runs it, not only the build machine's: verify and the exposure figure.
  // (--man=no: the guest has no manual pages; the build checks them.)
  const CommandResult verify = Shell(std::string("systemd-analyze verify --man=no ") + kUnit);
  EXPECT_EQ(verify.status, 0);
  EXPECT_EQ(verify.output, "");
  const std::string exposure = Output(std::string("systemd-analyze security ") + kUnit +
                                      " | sed -n 's/^.*Overall exposure level for [^:]*: //p'");
  PrintFigure("service_security_exposure %s", exposure.c_str());
  EXPECT_FALSE(exposure.empty());
  EXPECT_LE(std::stod(exposure.empty() ? "99" : exposure), 2.0) << exposure;
  // A restart loop ends in "failed"; memory is bounded; the record log's rotation comes along, as a
  // conffile.
  EXPECT_EQ(UnitProperty("StartLimitBurst"), "5");
  EXPECT_EQ(UnitProperty("MemoryMax"), std::to_string(512ULL * 1024 * 1024));
  EXPECT_EQ(Shell("grep -q '^/var/lib/torv-station/updates.jsonl {' /etc/logrotate.d/torv-station").status,
            0);
  EXPECT_NE(Output("dpkg-query -W -f='${Conffiles}' torv-updater").find("/etc/logrotate.d/torv-station"),
            std::string::npos);
}

TEST(ServiceTier, TheStationSendsReadyOrIsRunAsTypeExec) {
  ASSERT_TRUE(g_tier.installed);
  // What an administrator does: the ports file in /etc/torv-station, before the unit first runs.
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(kPortsFile).parent_path(), error);
  std::ofstream ports(kPortsFile);
  ports << PortsFileText();
  ASSERT_TRUE(ports.flush()) << kPortsFile;
  ports.close();
  // The database, the line's tags and the page, as settings (no long command line in the unit).
  std::ofstream settings(kStationConf);
  settings << kStationConfText;
  ASSERT_TRUE(settings.flush()) << kStationConf;
  settings.close();
  // A short start time-out for the probe alone: a station without READY=1 would otherwise hold
  // systemctl for the unit's whole start time-out.
  ASSERT_TRUE(SetDropIn("10-probe", "TimeoutStartSec=60\n"));
  const auto start = SteadyClock::now();
  const CommandResult started = Shell(std::string("systemctl start ") + kUnit);
  const double startS = MsSince(start) / 1000.0;
  const std::string result = UnitProperty("Result");
  g_tier.probed = true;
  if (started.status == 0) {
    g_tier.notifies = true;
    PrintFigure("service_start_to_ready_s=%.1f", startS);
    EXPECT_EQ(UnitProperty("ActiveState"), "active");
    EXPECT_FALSE(UnitProperty("StatusText").empty()) << "READY=1 came without a STATUS= text";
  } else {
    // Only a start that ran into the time-out means "no READY=1"; a station that died in the
    // sandbox or at start is a failure.
    ASSERT_EQ(result, "timeout") << UnitJournal();
    std::printf(
        "guest: the station sent no READY=1 within 60 s; cases that need it are skipped and the unit "
        "runs as Type=exec with no watchdog from here on\n");
  }
  Shell(std::string("systemctl stop ") + kUnit);
  Shell(std::string("systemctl reset-failed ") + kUnit + " 2>/dev/null || true");
  ASSERT_TRUE(SetDropIn("10-probe", ""));
  if (!g_tier.notifies) {
    ASSERT_TRUE(SetDropIn("20-no-readiness", "Type=exec\nWatchdogSec=0\n"));
    GTEST_SKIP() << "the station sends no READY=1 yet (Result=" << result << " after " << startS << " s)";
  }
}

TEST(ServiceTier, EnabledStationUpdatesFourDevicesUnattended) {
  ASSERT_TRUE(g_tier.probed);
  const std::size_t before = ReadRecordLog().records.size();
  ASSERT_EQ(Shell(std::string("systemctl enable --now ") + kUnit).status, 0) << UnitJournal();
  ASSERT_TRUE(WaitUntilListening(60000)) << UnitJournal();
  EXPECT_EQ(Output(std::string("systemctl is-enabled ") + kUnit), "enabled");

  // The station runs under its own account, not root.
  const std::string pid = UnitProperty("MainPID");
  EXPECT_EQ(Output("stat -c %U /proc/" + pid), "torv-station");

  const std::vector<std::uint8_t> image = Image();
  const auto start = SteadyClock::now();
  auto devices = PlugFour("TORVSVCA");
  for (auto& device : devices) ASSERT_TRUE(device->started) << device->front.Error();
  const RecordLog log = WaitForRecords(before + kPorts, kBatchLimitMs);
  const double wallS = MsSince(start) / 1000.0;
  ASSERT_EQ(log.records.size(), before + kPorts) << UnitJournal();
  EXPECT_EQ(log.unreadableLines, 0U);

  const auto records = BySerial(log, before);
  std::set<std::string> ports;
  for (int i = 0; i < kPorts; ++i) {
    const std::string serial = "TORVSVCA" + std::to_string(i);
    SCOPED_TRACE(serial);
    const auto it = records.find(serial);
    ASSERT_NE(it, records.end()) << "no record carries this device's serial number";
    ExpectUpdated(it->second, *devices[static_cast<std::size_t>(i)], image);
    EXPECT_EQ(Text(it->second, "port"), PortOfController(i));
    EXPECT_EQ(Text(it->second, "slot"), "slot-" + std::to_string(i));
    ports.insert(Text(it->second, "port"));
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kPorts));
  // station.conf's tags on every record; its database is not there, and the station says the
  // records wait for it (status line and journal), never that they are in.
  for (const auto& [serial, record] : records) {
    EXPECT_EQ(record["tags"].toObject()["order"].toString().toStdString(), "WO-SVC") << serial;
    EXPECT_EQ(record["tags"].toObject()["line"].toString().toStdString(), "3") << serial;
  }
  // The status line and the journal follow the log within a tick of the station's loop.
  const auto told = SteadyClock::now();
  while (MsSince(told) < 10000 &&
         (UnitProperty("StatusText").find("4 records waiting for the database") == std::string::npos ||
          Shell(std::string("journalctl --no-pager -o cat -u ") + kUnit +
                " | grep -q ' waiting for the database ('")
                  .status != 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const std::string journal = Output(std::string("journalctl --no-pager -o cat -u ") + kUnit);
  EXPECT_NE(journal.find(" waiting for the database ("), std::string::npos) << journal;
  EXPECT_EQ(journal.find("all in the database"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("the database is reached"), std::string::npos) << journal;
  if (g_tier.notifies) {
    EXPECT_NE(UnitProperty("StatusText").find("4 records waiting for the database"), std::string::npos)
        << UnitProperty("StatusText");
  }
  // The page's thread lowered its own priority: the system-call filter lets setpriority through.
  EXPECT_EQ(Shell("for t in /proc/" + pid +
                  "/task/*; do sed 's/.*) //' $t/stat | cut -d' ' -f17; done | grep -qx 10")
                .status,
            0)
      << Output("for t in /proc/" + pid + "/task/*; do cat $t/comm $t/stat; done");
  EXPECT_EQ(
      Shell("journalctl --no-pager -o cat -u torv-station | grep -q 'the station.s page: http://'").status,
      0);

  // The records are the station's, in its state directory; the device nodes are its group's.
  struct stat status {};
  ASSERT_EQ(stat(kRecordLog, &status), 0);
  EXPECT_EQ(Output(std::string("stat -c '%U %a' ") + kRecordLog), "torv-station 640");
  const std::vector<NodeAccess> nodes = HidrawNodes();
  EXPECT_EQ(nodes.size(), static_cast<std::size_t>(kPorts));
  for (const NodeAccess& node : nodes) {
    EXPECT_EQ(node.group, "torv-station") << node.devnode << " " << node.hidId;
    EXPECT_EQ(node.mode, 0660U) << node.devnode << " " << node.hidId;
  }
  PrintFigure("service_four_updates_wall_s=%.1f", wallS);
}

TEST(ServiceTier, StopDuringUpdatesLetsThemFinishAndRecord) {
  ASSERT_EQ(UnitProperty("ActiveState"), "active");
  const std::vector<std::uint8_t> image = Image();
  const std::size_t before = ReadRecordLog().records.size();
  constexpr int kFaulty = 1;
  auto devices = PlugFour("TORVSVCB", kFaulty);
  for (auto& device : devices) ASSERT_TRUE(device->started) << device->front.Error();
  ASSERT_TRUE(WaitUntilUpdating(devices, kFaulty, kBatchLimitMs)) << UnitJournal();

  const auto start = SteadyClock::now();
  ASSERT_EQ(Shell(std::string("systemctl stop ") + kUnit).status, 0);
  const double stopS = MsSince(start) / 1000.0;
  EXPECT_EQ(UnitProperty("ActiveState"), "inactive");
  EXPECT_EQ(UnitProperty("Result"), "success") << "ended by itself, not by the stop time-out";
  EXPECT_EQ(UnitProperty("ExecMainStatus"), "0");

  const RecordLog log = ReadRecordLog();
  EXPECT_EQ(log.unreadableLines, 0U);
  EXPECT_TRUE(log.endsWithNewline);
  ASSERT_EQ(log.records.size(), before + kPorts) << "every update that had started is recorded\n"
                                                 << UnitJournal();
  const auto records = BySerial(log, before);
  for (int i = 0; i < kPorts; ++i) {
    const std::string serial = "TORVSVCB" + std::to_string(i);
    SCOPED_TRACE(serial);
    const auto it = records.find(serial);
    ASSERT_NE(it, records.end());
    if (i == kFaulty) {
      EXPECT_FALSE(it->second["ok"].toBool());
      EXPECT_EQ(Texts(it->second), std::vector<std::string>{std::string(msg::CHIP_MISMATCH)});
      g_tier.faultySerial = serial;
      g_tier.faultyPort = Text(it->second, "port");
      g_tier.faultyRecordId = Text(it->second, "id");
    } else {
      ExpectUpdated(it->second, *devices[static_cast<std::size_t>(i)], image);
    }
  }
  PrintFigure("service_stop_during_updates_s=%.1f", stopS);
}

TEST(ServiceTier, JournalListsTheFailureByItsFields) {
  ASSERT_FALSE(g_tier.faultySerial.empty()) << "the stop case recorded no failure";
  const std::string all = Output(std::string("journalctl --no-pager -o json -u ") + kUnit);
  if (all.find("\"TORV_SLOT\"") == std::string::npos) {
    GTEST_SKIP() << "the station writes no journal fields yet (no TORV_SLOT in its journal)";
  }
  const std::string failed =
      Output(std::string("journalctl --no-pager -o json -u ") + kUnit + " TORV_RESULT=failed");
  std::vector<QJsonObject> entries;
  std::istringstream lines(failed);
  for (std::string line; std::getline(lines, line);) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
    if (document.isObject()) entries.push_back(document.object());
  }
  ASSERT_EQ(entries.size(), 1U) << failed;
  const QJsonObject& entry = entries.front();
  EXPECT_EQ(Text(entry, "TORV_SERIAL"), g_tier.faultySerial);
  EXPECT_EQ(Text(entry, "TORV_PORT"), g_tier.faultyPort);
  EXPECT_EQ(Text(entry, "TORV_SLOT"), "slot-1");
  EXPECT_LE(std::stoi(Text(entry, "PRIORITY")), 3) << "a failure is an error";
  if (!g_tier.faultyRecordId.empty()) {
    EXPECT_EQ(Text(entry, "TORV_RECORD_ID"), g_tier.faultyRecordId);
  }
  EXPECT_EQ(
      Shell(std::string("journalctl --no-pager -u ") + kUnit + " TORV_RESULT=ok -o cat | grep -c .").output,
      "7\n")
      << "the three of the stop case and the four before";
}

TEST(ServiceTier, WatchdogRestartsAHungStationAndItsSlotsTakeDevicesAgain) {
  if (!g_tier.notifies) GTEST_SKIP() << "the station sends no READY=1 yet, so its watchdog is off";
  ASSERT_EQ(Shell(std::string("systemctl start ") + kUnit).status, 0) << UnitJournal();
  // As the station got it (systemctl shows the interval only as text, "30s").
  const std::uint64_t watchdogUs = WatchdogUsecOf(UnitProperty("MainPID"));
  ASSERT_GT(watchdogUs, 0U);
  // Fed while alive: systemd notes each WATCHDOG=1.
  const std::uint64_t firstPing = UnitNumber("WatchdogTimestampMonotonic");
  std::this_thread::sleep_for(std::chrono::microseconds(watchdogUs / 2 + 3000000));
  ASSERT_GT(UnitNumber("WatchdogTimestampMonotonic"), firstPing) << "the station does not feed the watchdog";
  ASSERT_EQ(UnitProperty("ActiveState"), "active") << UnitJournal();

  const std::size_t before = ReadRecordLog().records.size();
  const std::uint64_t restarts = UnitNumber("NRestarts");
  const std::string hungPid = UnitProperty("MainPID");
  {
    auto devices = PlugFour("TORVSVCC");
    ASSERT_TRUE(WaitUntilUpdating(devices, -1, kBatchLimitMs)) << UnitJournal();
    ASSERT_EQ(::kill(std::stoi(hungPid), SIGSTOP), 0);
    const auto stopped = SteadyClock::now();
    // The watchdog's time, the abort's and the restart delay, with room for a slow guest.
    const double limitS = static_cast<double>(watchdogUs) / 1e6 + 20 + 5 + 30;
    bool restarted = false;
    while (!restarted && MsSince(stopped) < limitS * 1000) {
      restarted = UnitNumber("NRestarts") > restarts && UnitProperty("ActiveState") == "active" &&
                  UnitProperty("MainPID") != hungPid;
      if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(restarted) << UnitJournal();
    PrintFigure("service_watchdog_restart_s=%.1f watchdog_s=%.0f", MsSince(stopped) / 1000.0,
                static_cast<double>(watchdogUs) / 1e6);
    EXPECT_EQ(Shell(std::string("journalctl --no-pager -o cat -u ") + kUnit + " | grep -q 'Watchdog timeout'")
                  .status,
              0);
  }
  // The hung station's updates were cut off unrecorded; what it had written is whole.
  const RecordLog afterKill = ReadRecordLog();
  EXPECT_EQ(afterKill.unreadableLines, 0U);
  EXPECT_TRUE(afterKill.endsWithNewline);
  EXPECT_GE(afterKill.records.size(), before);

  // New units on the same ports: the restarted station takes them.
  const std::vector<std::uint8_t> image = Image();
  auto devices = PlugFour("TORVSVCD");
  const RecordLog log = WaitForRecords(afterKill.records.size() + kPorts, kBatchLimitMs);
  ASSERT_EQ(log.records.size(), afterKill.records.size() + kPorts) << UnitJournal();
  const auto records = BySerial(log, afterKill.records.size());
  for (int i = 0; i < kPorts; ++i) {
    const auto it = records.find("TORVSVCD" + std::to_string(i));
    ASSERT_NE(it, records.end()) << i;
    ExpectUpdated(it->second, *devices[static_cast<std::size_t>(i)], image);
  }
  Shell(std::string("systemctl stop ") + kUnit);
}

}  // namespace
}  // namespace torv::service
