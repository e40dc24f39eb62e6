// The station on the emulator: several devices at once, each on its own port, each slot running
// the tool's very update. Real time, sped up (support/station_rig.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "app/station/service_link.h"
#include "app/station/station_cli.h"
#include "sim/fault_rules.h"
#include "station/records/sha256.h"
#include "support/engine_bench.h"
#include "support/station_rig.h"
#include "update/messages.h"

namespace torv::test {
namespace {

using sim::Direction;

// The reports of one device, both ways, without their times: what the engine said and heard.
std::vector<std::vector<std::uint8_t>> Traffic(const sim::EmulatedDevice& device) {
  std::vector<std::vector<std::uint8_t>> reports;
  for (const auto& entry : device.GetTranscript().Entries()) {
    if (entry.direction == Direction::kHostToDevice || entry.direction == Direction::kDeviceToHost) {
      reports.push_back(entry.bytes);
      reports.back().insert(reports.back().begin(), entry.direction == Direction::kHostToDevice ? 'H' : 'D');
    }
  }
  return reports;
}

// What the tool does with one device (the single-device engine on virtual time): its boxes, its
// traffic, the image it writes, and how many commands a whole update takes.
struct ToolRun {
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> traffic;
  std::vector<std::uint8_t> image;
  std::uint64_t commands = 0;
};

ToolRun RunTool(const std::function<void(sim::EmulatedDevice&)>& arrange = nullptr) {
  EngineBench bench;
  bench.Start();
  if (arrange) arrange(bench.device);
  EXPECT_TRUE(bench.Update());
  return ToolRun{bench.dialog.MessageTexts(), Traffic(bench.device), bench.ImageBytes(),
                 bench.device.CommandCounter()};
}

std::vector<std::uint8_t> Mtp(const sim::EmulatedDevice& device) {
  const auto& cells = device.Mtp().Bytes();
  return {cells.begin(), cells.begin() + static_cast<long>(IMAGE_SIZE)};
}

std::vector<QJsonObject> Records(const std::string& path) {
  std::vector<QJsonObject> records;
  for (const std::string& line : ReadLines(path)) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
    EXPECT_TRUE(document.isObject()) << line;
    records.push_back(document.object());
  }
  return records;
}

std::vector<std::string> Texts(const QJsonObject& record) {
  std::vector<std::string> texts;
  for (const auto& value : record["texts"].toArray()) texts.push_back(value.toString().toStdString());
  return texts;
}

SlotView ViewOf(Station& station, const std::string& port) {
  for (const SlotView& view : station.Views()) {
    if (view.port == port) return view;
  }
  return {};
}

TEST(Station, FourDevicesAtOnceEachGetTheToolsUpdate) {
  const ToolRun tool = RunTool();
  ASSERT_EQ(tool.texts, std::vector<std::string>{std::string(msg::UPDATE_OK)});

  StationRig rig(4);
  // Written without a check, a unit gets exactly the tool's reports.
  StationOptions always;
  always.alwaysWrite = true;
  Station& station = rig.MakeStation(always);
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  station.StartAllPresent();
  ASSERT_TRUE(rig.WaitForResults(4));

  const auto views = station.Views();
  ASSERT_EQ(views.size(), 4U);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(views[i].port, rig.PortOf(i)) << "slots in the bus's order";
    EXPECT_EQ(views[i].state, SlotState::kOk);
    EXPECT_EQ(views[i].texts, tool.texts);
    EXPECT_EQ(Mtp(*rig.devices[i]), tool.image);
    EXPECT_EQ(Traffic(*rig.devices[i]), tool.traffic) << "the very reports of the tool, both ways";
  }

  const auto records = Records(rig.RecordPath());
  ASSERT_EQ(records.size(), 4U);
  std::set<std::string> ports;
  for (const QJsonObject& record : records) {
    ports.insert(record["port"].toString().toStdString());
    EXPECT_EQ(record["format"].toInt(), RECORD_FORMAT);
    EXPECT_TRUE(record["ok"].toBool());
    EXPECT_FALSE(record["interrupted"].toBool());
    EXPECT_EQ(Texts(record), tool.texts);
    EXPECT_EQ(record["identity"].toString(), "normal firmware");
    EXPECT_EQ(record["chipId"].toString().toStdString().size(), 10U);
    EXPECT_EQ(record["memory"].toString(), "MTP");
    EXPECT_EQ(record["imageSha256"].toString().toStdString(),
              Sha256Hex(tool.image.data(), tool.image.size()));
    EXPECT_TRUE(record["serial"].isNull());
    EXPECT_LT(record["start"].toString(), record["end"].toString());
  }
  EXPECT_EQ(ports.size(), 4U);
}

// A device coming back from its restart is followed on its own port: an update-mode device that
// appears on another port at that very moment is not taken.
TEST(Station, RestartIsFollowedOnItsPortWhileAnotherDeviceArrives) {
  const ToolRun tool = RunTool();
  StationRig rig(1);
  sim::DeviceOptions stranger;
  stranger.identity = sim::Identity::kUpdateModeA;
  const auto strangerSlot = rig.AddDevice(stranger, false);
  StationOptions options;
  options.autoStart = false;   // the stranger stays untouched unless someone takes it by mistake
  options.alwaysWrite = true;  // compared with the tool's reports below
  options.configured = {{"A", rig.PortOf(0)}, {"B", rig.PortOf(1)}};
  Station& station = rig.MakeStation(options);
  bool plugged = false;
  rig.platform.SetHotplugCallback([&](bool arrived, const std::string& port) {
    if (!arrived && port == rig.PortOf(0) && !plugged) {
      plugged = true;  // the first device left for its restart: the stranger arrives now
      rig.platform.Plug(strangerSlot);
    }
    station.DeviceChanged(arrived, port);
  });
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  station.StartAllPresent();
  ASSERT_TRUE(rig.WaitForResults(1));

  EXPECT_TRUE(plugged);
  EXPECT_EQ(ViewOf(station, rig.PortOf(0)).texts, tool.texts);
  EXPECT_EQ(Traffic(*rig.devices[0]), tool.traffic);
  EXPECT_TRUE(rig.devices[1]->GetTranscript().Outputs().empty()) << "nothing was sent to the stranger";
  EXPECT_EQ(ViewOf(station, rig.PortOf(1)).state, SlotState::kReady);
}

// A fault in one slot's device while three others update: the three end "Update OK!", the faulty
// slot shows what the tool shows for that fault, and every update has its record.
TEST(Station, AFaultInOneSlotLeavesTheOthersAlone) {
  const ToolRun clean = RunTool();
  struct Case {
    const char* name;
    sim::FaultAction action;
  };
  const std::vector<Case> faults = {
      {"no answer", sim::DropAnswer()},
      {"short answer", sim::ShortAnswer(9)},
      {"unplugged", sim::UnplugDevice()},
      {"stored byte corrupted", sim::CorruptByte(sim::MemoryKind::kMtp, 0x1234, 0x5A)},
  };
  // Early (the chip check), the erase rounds, the body write and the read-back.
  const std::vector<std::uint64_t> positions = {2, clean.commands / 40, clean.commands / 3,
                                                clean.commands * 3 / 4};
  for (const Case& fault : faults) {
    for (const std::uint64_t position : positions) {
      SCOPED_TRACE(std::string(fault.name) + " at command " + std::to_string(position));
      const auto arrange = [&](sim::EmulatedDevice& device) {
        device.AddFaultRule(sim::AtCommand(position, fault.action));
      };
      const ToolRun tool = RunTool(arrange);

      StationRig rig(4);
      arrange(*rig.devices[2]);
      Station& station = rig.MakeStation();
      std::string error;
      ASSERT_TRUE(station.Start(error)) << error;
      station.StartAllPresent();
      ASSERT_TRUE(rig.WaitForResults(4));
      for (std::size_t i = 0; i < 4; ++i) {
        const SlotView view = ViewOf(station, rig.PortOf(i));
        if (i == 2) {
          EXPECT_EQ(view.texts, tool.texts);
          EXPECT_EQ(view.updatesFailed + view.updatesOk, 1U);
          EXPECT_EQ(view.updatesOk == 1, tool.texts == clean.texts);
        } else {
          EXPECT_EQ(view.texts, clean.texts) << "slot " << i;
          EXPECT_EQ(Mtp(*rig.devices[i]), clean.image) << "slot " << i;
        }
      }
      const auto records = Records(rig.RecordPath());
      ASSERT_EQ(records.size(), 4U);
      for (const QJsonObject& record : records) {
        const bool faulty = record["port"].toString().toStdString() == rig.PortOf(2);
        EXPECT_EQ(Texts(record), faulty ? tool.texts : clean.texts);
      }
    }
  }
}

TEST(Station, ArrivalsStartAfterSettlingAndAResultStaysUntilTheDeviceLeaves) {
  const ToolRun tool = RunTool();
  StationRig rig(1);
  sim::DeviceOptions options;
  const auto late = rig.AddDevice(options, false);
  Station& station = rig.MakeStation();
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return station.Idle() && station.Views().size() == 1; }));
  EXPECT_EQ(station.Views()[0].state, SlotState::kReady) << "present at start: waits for a request";

  rig.platform.Plug(late);  // arrives at a port of its own: a slot is made and updates by itself
  ASSERT_TRUE(rig.WaitForResults(1));
  EXPECT_EQ(ViewOf(station, rig.PortOf(1)).texts, tool.texts);
  EXPECT_EQ(ViewOf(station, rig.PortOf(0)).state, SlotState::kReady);
  const auto firstCommands = rig.devices[1]->CommandCounter();

  // Still plugged in: never updated twice. More events of the same port change nothing.
  station.DeviceChanged(true, rig.PortOf(1));
  EXPECT_FALSE(station.StartSlot(rig.PortOf(1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.Results(), 1U);
  EXPECT_EQ(rig.devices[1]->CommandCounter(), firstCommands);

  // Unplugged: the slot is empty again (the last texts stay for the record); plugged back, it is
  // a new unit and is looked at once more: it holds the image now, so it is already current.
  rig.platform.Unplug(late);
  ASSERT_TRUE(WaitFor([&] { return ViewOf(station, rig.PortOf(1)).state == SlotState::kEmpty; }));
  rig.platform.Plug(late, sim::Identity::kNormalFirmware);
  ASSERT_TRUE(rig.WaitForResults(2));
  EXPECT_EQ(ViewOf(station, rig.PortOf(1)).updatesOk, 1U);
  EXPECT_EQ(ViewOf(station, rig.PortOf(1)).unitsCurrent, 1U);
  EXPECT_EQ(ViewOf(station, rig.PortOf(1)).state, SlotState::kCurrent);
  EXPECT_EQ(Records(rig.RecordPath()).size(), 2U);
}

TEST(Station, RecordsThatCannotBeWrittenStopUpdates) {
  StationRig rig(1);
  StationOptions options;
  options.recordPath = rig.dir.Path() + "/not-a-file";
  ASSERT_EQ(mkdir(options.recordPath.c_str(), 0700), 0);  // a directory where the log would be
  Station& station = rig.MakeStation(options);
  std::string error;
  EXPECT_FALSE(station.Start(error));
  EXPECT_NE(error.find("not-a-file"), std::string::npos) << error;
  station.StartAllPresent();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.devices[0]->CommandCounter(), 0U) << "no update runs unrecorded";
  EXPECT_FALSE(station.TakingUpdates());
}

// --- the command line, in process, on the emulated bus --------------------------------------------

struct CliRun {
  int status = -1;
  std::string out;
};

// Without --port the ports come from an empty ports file: a slot for every port with a device.
CliRun RunCli(StationRig& rig, std::vector<std::string> args,
              const std::function<void(QueuedStationEvents&)>& meanwhile = nullptr,
              std::function<void(const SlotEvent&)> observer = nullptr,
              const std::function<void(StationCliWiring&)>& adjust = nullptr) {
  args.insert(args.begin(), "torv-station");
  args.push_back("--log=" + rig.RecordPath());
  if (std::none_of(args.begin(), args.end(), [](const std::string& arg) { return arg == "--port"; })) {
    const std::string ports = rig.dir.Path() + "/no-ports.conf";
    std::ofstream{ports};
    args.push_back("--config=" + ports);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  StationCommandLine line;
  std::string error;
  if (!ParseStationCommandLine(static_cast<int>(argv.size()), argv.data(), line, error)) {
    return CliRun{STATION_EXIT_USAGE, error};
  }
  QueuedStationEvents events;
  rig.platform.SetHotplugCallback([&events](bool arrived, const std::string& port) {
    events.Push(DeviceChange{arrived, port});
  });
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  StationCliWiring wiring;
  wiring.station.platform = &rig.platform;
  wiring.station.clock = &rig.clock;
  wiring.events = &events;
  wiring.out = out;
  wiring.err = out;
  wiring.customerIdText = "00";
  wiring.sysfsRoot = rig.dir.Path() + "/sys";  // a machine without USB ports of its own
  wiring.observer = std::move(observer);
  if (adjust) adjust(wiring);
  std::thread helper;
  if (meanwhile) helper = std::thread([&] { meanwhile(events); });
  CliRun run;
  run.status = RunStationCli(line, wiring);
  if (helper.joinable()) helper.join();
  rig.platform.SetHotplugCallback(nullptr);
  std::fclose(out);
  run.out.assign(buffer, size);
  std::free(buffer);
  return run;
}

TEST(StationCommandLine, OnceExitStatus) {
  struct Case {
    const char* name;
    std::size_t devices;
    bool fault;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"all OK", 2, false, {"--once"}, STATION_EXIT_OK},
      {"one failed", 2, true, {"--once"}, STATION_EXIT_FAILED},
      {"no device", 0, false, {"--once"}, STATION_EXIT_NO_DEVICE},
      {"only the named port", 2, true, {"--once", "--port", "left=1-1"}, STATION_EXIT_OK},
      {"named port empty", 1, false, {"--once", "--port", "far=2-7"}, STATION_EXIT_NO_DEVICE},
      {"bad port", 1, false, {"--once", "--port", "x=usb1"}, STATION_EXIT_USAGE},
      {"both modes", 1, false, {"--once", "--headless"}, STATION_EXIT_USAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationRig rig(c.devices);
    if (c.fault) rig.devices[1]->AddFaultRule(sim::AtCommand(2, sim::DropAnswer()));
    const CliRun run = RunCli(rig, c.args);
    EXPECT_EQ(run.status, c.status) << run.out;
    if (c.status == STATION_EXIT_USAGE) continue;
    EXPECT_NE(run.out.find("summary:"), std::string::npos) << run.out;
    const std::size_t updated =
        c.devices == 0 || c.status == STATION_EXIT_NO_DEVICE ? 0 : (c.args.size() > 1 ? 1 : c.devices);
    EXPECT_EQ(Records(rig.RecordPath()).size(), updated);
  }
}

// --once --verify: its exit status says whether every unit held its image; nothing is written.
TEST(StationCommandLine, OnceVerifyExitStatusSaysWhetherEveryUnitWasCurrent) {
  const std::vector<std::uint8_t> image = RunTool().image;
  for (const bool oneDiffers : {false, true}) {
    SCOPED_TRACE(oneDiffers ? "one differs" : "all current");
    StationRig rig(2);
    for (const auto& device : rig.devices)
      std::copy(image.begin(), image.end(), device->Mtp().Bytes().begin());
    if (oneDiffers) rig.devices[1]->Mtp().Bytes()[IMAGE_SIZE - 1] ^= 0x01;
    const CliRun run = RunCli(rig, {"--once", "--verify"});
    EXPECT_EQ(run.status, oneDiffers ? STATION_EXIT_NOT_CURRENT : STATION_EXIT_OK) << run.out;
    EXPECT_NE(run.out.find(oneDiffers ? "summary: 1 current, 1 different, 0 unreadable"
                                      : "summary: 2 current, 0 different, 0 unreadable"),
              std::string::npos)
        << run.out;
    const auto records = Records(rig.RecordPath());
    ASSERT_EQ(records.size(), 2U);
    for (const QJsonObject& record : records) EXPECT_EQ(record["kind"].toString(), "verify");
    for (const auto& device : rig.devices) EXPECT_EQ(device->PrepareForWriteCount(), 0U);
  }
  StationRig none(0);
  EXPECT_EQ(RunCli(none, {"--once", "--verify"}).status, STATION_EXIT_NO_DEVICE);
}

// Headless: the first stop lets the running update finish and be recorded; the second cuts it
// short, and the record says so.
TEST(StationCommandLine, HeadlessStopsGentlyThenAtOnce) {
  for (const int stops : {1, 2}) {
    SCOPED_TRACE(stops);
    StationRig rig(1);
    const CliRun run = RunCli(rig, {"--headless", "--update-present"}, [&](QueuedStationEvents& events) {
      // Past the check before the erase (four commands for a unit that differs in its header).
      ASSERT_TRUE(WaitFor([&] { return rig.platform.CommandsReceived(0) > 24; }));
      for (int i = 0; i < stops; ++i) events.RequestStop();
    });
    EXPECT_EQ(run.status, STATION_EXIT_OK) << run.out;
    EXPECT_NE(run.out.find("started"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("progress 10%"), std::string::npos) << run.out;
    const auto records = Records(rig.RecordPath());
    ASSERT_EQ(records.size(), 1U) << run.out;
    EXPECT_EQ(records[0]["ok"].toBool(), stops == 1) << run.out;
    EXPECT_EQ(records[0]["interrupted"].toBool(), stops == 2) << run.out;
  }
}

// An output nobody reads holds no update back: a pipe that is full and never drained, or a journal
// that takes no entries. The updates end and are recorded while it is stuck; once it is read again
// every line comes out, and it says how many progress events it missed.
TEST(StationCommandLine, AnOutputNobodyReadsHoldsNoUpdateBack) {
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "a journal that takes no entries" : "a pipe never drained");
    StationRig rig(4);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    const std::string filler(static_cast<std::size_t>(fcntl(fds[1], F_GETPIPE_SZ)), '.');
    ASSERT_EQ(write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    FILE* pipeOut = fdopen(fds[1], "w");
    ASSERT_NE(pipeOut, nullptr);
    std::mutex mutex;
    std::condition_variable wake;
    bool readerBack = false;
    if (journal) {
      SetJournalSenderForTests([&](const std::vector<std::string>&) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return readerBack; });
        return true;
      });
    }
    CliRun run;
    std::thread cli([&] {
      run = RunCli(rig, {"--once"}, nullptr, nullptr, [&](StationCliWiring& wiring) {
        if (!journal) wiring.out = pipeOut;
        wiring.journal = journal;
        wiring.eventBacklog = 4;
      });
    });
    const bool recorded = WaitFor([&] { return ReadLines(rig.RecordPath()).size() == 4; });

    std::string drained;
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t got = 0; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
        drained.append(buffer, static_cast<std::size_t>(got));
    });
    {
      const std::lock_guard lock(mutex);
      readerBack = true;
    }
    wake.notify_all();
    cli.join();
    std::fclose(pipeOut);
    reader.join();
    close(fds[0]);
    SetJournalSenderForTests(nullptr);

    EXPECT_TRUE(recorded) << "the updates waited for the output";
    const std::string said = journal ? run.out : drained;
    EXPECT_EQ(run.status, STATION_EXIT_OK) << said;
    EXPECT_NE(said.find("progress events were not shown: the output was not being read"), std::string::npos)
        << said;
    EXPECT_NE(said.find("summary: 4 updated OK"), std::string::npos) << said;
    for (const auto& record : Records(rig.RecordPath())) EXPECT_TRUE(record["ok"].toBool());
  }
}

// --once --wait: the station starts before the fixture closes. The first device to come and the
// ones that come while it settles are updated together; without one by the deadline, status 3.
// Plugs are scheduled on the bus's clock, so the waits cost a twentieth of their time.
TEST(StationCommandLine, OnceWaitsForTheFirstDevice) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> plugAtMs;  // from the start, one device each
    std::vector<std::string> args;
    int status;
    std::size_t records;
  };
  const std::vector<Case> cases = {
      {"one comes", {4000}, {"--once", "--wait", "30"}, STATION_EXIT_OK, 1},
      {"two come while the first settles", {4000, 4400}, {"--once", "--wait", "30"}, STATION_EXIT_OK, 2},
      {"none comes in time", {20000}, {"--once", "--wait", "5"}, STATION_EXIT_NO_DEVICE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationRig rig(0);
    for (const std::uint64_t at : c.plugAtMs) {
      rig.platform.SchedulePlug(rig.AddDevice({}, false), rig.clock.NowMs() + at);
    }
    const CliRun run = RunCli(rig, c.args);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_NE(run.out.find("waiting up to"), std::string::npos) << run.out;
    EXPECT_EQ(Records(rig.RecordPath()).size(), c.records) << run.out;
  }
}

// A configured port that the machine lacks (its hub not plugged in yet) is kept, and said once.
TEST(StationCommandLine, APortTheMachineLacksIsNamedOnceAndKept) {
  StationRig rig(0);
  rig.platform.SchedulePlug(rig.AddDevice({}, false), rig.clock.NowMs() + 3000);
  const CliRun run = RunCli(rig, {"--once", "--wait", "30", "--port", "fixture=1-1"});
  EXPECT_EQ(run.status, STATION_EXIT_OK) << run.out;
  const std::string note = "port 1-1 is not on this machine now; its slot waits for a hub that has it\n";
  const std::size_t at = run.out.find(note);
  EXPECT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(note, at + 1), std::string::npos) << "once\n" << run.out;
  EXPECT_EQ(Records(rig.RecordPath()).size(), 1U) << run.out;
}

// A record log that fails in the middle of a headless run makes it end with status 1, as --once
// does: a unit went unrecorded. The log is made to refuse further growth (RLIMIT_FSIZE).
TEST(StationCommandLine, HeadlessEndsFailedWhenARecordIsLost) {
  StationRig rig(1);
  {
    std::ofstream log(rig.RecordPath());
    log << std::string(4095, ' ') << '\n';  // a whole line: nothing to mend at open
  }
  struct SizeLimit {
    rlimit old{};
    SizeLimit() {
      getrlimit(RLIMIT_FSIZE, &old);
      const rlimit limit{4096, old.rlim_max};
      setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    }
    ~SizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
  } limit;
  std::atomic<bool> result{false};
  const CliRun run = RunCli(
      rig, {"--headless", "--update-present"},
      [&](QueuedStationEvents& events) {
        EXPECT_TRUE(WaitFor([&] { return result.load(); }));
        events.RequestStop();
      },
      [&](const SlotEvent& event) {
        if (event.kind == SlotEventKind::kResult) result = true;
      });
  EXPECT_EQ(run.status, STATION_EXIT_FAILED) << run.out;
  EXPECT_NE(run.out.find("records cannot be written"), std::string::npos) << run.out;
  EXPECT_EQ(ReadLines(rig.RecordPath()).size(), 1U) << "only the line that was there";
}

// --listen: the station serves its page while it runs; a port it cannot have ends the run at once,
// before any update, with the reason.
TEST(StationCommandLine, ListenServesThePageOrEndsWithTheReason) {
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = std::to_string(ntohs(address.sin_port));
  {
    StationRig rig(1);
    const CliRun run = RunCli(rig, {"--once", "--listen", taken});
    EXPECT_EQ(run.status, STATION_EXIT_FAILED) << run.out;
    EXPECT_NE(run.out.find("cannot be served on " + taken), std::string::npos) << run.out;
    EXPECT_EQ(rig.devices[0]->CommandCounter(), 0U);
  }
  close(holder);  // free now: the station takes it and says where its page is
  StationRig rig(1);
  const CliRun run = RunCli(rig, {"--once", "--listen", taken});
  EXPECT_EQ(run.status, STATION_EXIT_OK) << run.out;
  EXPECT_NE(run.out.find("the station's page: http://localhost:" + taken + "/"), std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace torv::test
