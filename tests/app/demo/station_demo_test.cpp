// torv-station-demo without a window, as CI runs it: eight emulated devices on the fast clock, five
// "Update OK!", the two faulty ones failed with the very texts the tool shows for their faults, one
// already current (nothing written), eight records, and the records printed at the end.
#include "app/demo/station_demo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/engine_bench.h"
#include "support/no_fork.h"
#include "support/own_network.h"
#include "support/station_rig.h"
#include "update/messages.h"

extern char** environ;

namespace torv::test {
namespace {

// What the tool shows for a device with the demo's fault `fault`.
std::vector<std::string> ToolTexts(DemoFault fault) {
  EngineBench bench;
  bench.Start();
  ArrangeDemoFault(bench.device, fault);
  EXPECT_TRUE(bench.Update());
  return bench.dialog.MessageTexts();
}

TEST(StationDemo, HeadlessOnTheFastClockEndsWithFiveOkTwoFailedOneCurrentAndEightRecords) {
  SKIP_WITHOUT_FORK();
  std::map<DemoFault, std::vector<std::string>> expected;
  for (const DemoFault fault : {DemoFault::kNone, DemoFault::kStopsAnswering, DemoFault::kUnplugged}) {
    expected[fault] = ToolTexts(fault);
  }
  ASSERT_EQ(expected[DemoFault::kNone], std::vector<std::string>{std::string(msg::UPDATE_OK)});
  ASSERT_NE(expected[DemoFault::kStopsAnswering], expected[DemoFault::kNone]);
  ASSERT_NE(expected[DemoFault::kUnplugged], expected[DemoFault::kNone]);
  expected[DemoFault::kAlreadyCurrent] = {};  // nothing ran: no text

  TempDir dir;
  const std::string log = dir.Path() + "/updates.jsonl";
  // A log shared with an earlier run: its record is neither counted nor shown as this run's.
  const std::string earlier = "{\"format\":1,\"slot\":\"earlier run\",\"ok\":true}";
  std::ofstream(log) << earlier << "\n";
  const std::string command =
      std::string("'") + TORV_STATION_DEMO_PATH + "' --headless --fast --log '" + log + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;

  EXPECT_NE(out.find("summary: 5 updated OK, 2 failed, 1 already current, 8 slots"), std::string::npos)
      << out;
  std::vector<std::string> lines = ReadLines(log);
  ASSERT_EQ(lines.size(), DEMO_DEVICES + 1) << out;
  ASSERT_EQ(lines.front(), earlier);
  lines.erase(lines.begin());
  const std::size_t printed = out.find("demo: 8 records written to " + log + ":\n");
  ASSERT_NE(printed, std::string::npos) << out;
  std::string tail;
  for (const std::string& line : lines) tail += line + "\n";
  EXPECT_EQ(out.substr(printed + out.substr(printed).find('\n') + 1), tail)
      << "the output ends with the records";

  const std::vector<SlotConfig> demoSlots = DemoSlots();
  std::map<std::string, DemoFault> faultOf;
  for (std::size_t i = 0; i < demoSlots.size(); ++i) faultOf[demoSlots[i].label] = DemoFaultOf(i);
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    const std::string slot = record["slot"].toString().toStdString();
    SCOPED_TRACE(slot);
    ASSERT_EQ(faultOf.count(slot), 1U);
    seen.insert(slot);
    std::vector<std::string> texts;
    for (const auto& text : record["texts"].toArray()) texts.push_back(text.toString().toStdString());
    EXPECT_EQ(texts, expected[faultOf[slot]]);
    EXPECT_EQ(record["ok"].toBool(), faultOf[slot] == DemoFault::kNone);
    EXPECT_EQ(record["outcome"].toString() == "current", faultOf[slot] == DemoFault::kAlreadyCurrent);
    EXPECT_FALSE(record["interrupted"].toBool());
    // Each slot's result line, as the operator's log shows it.
    EXPECT_NE(out.find("slot " + slot + " ["), std::string::npos);
  }
  EXPECT_EQ(seen.size(), DEMO_DEVICES);
}

// torv-station-demo as a child process, stdout and stderr in one file of the test's directory.
// `window`: on Qt's offscreen platform, so the window runs without a display.
class DemoProcess {
 public:
  DemoProcess(const TempDir& dir, const std::string& log, bool window) : m_outPath(dir.Path() + "/out") {
    std::vector<std::string> arguments{TORV_STATION_DEMO_PATH, "--fast", "--log=" + log};
    if (!window) arguments.emplace_back("--headless");
    // A window takes the user's single-instance name: in a namespace of its own, tests that run
    // side by side do not meet.
    if (window) arguments = test::InOwnNetwork(std::move(arguments));
    std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + dir.Path()};
    if (window) environment.emplace_back("QT_QPA_PLATFORM=offscreen");
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!text.starts_with("QT_QPA_PLATFORM=") && !text.starts_with("XDG_RUNTIME_DIR=") &&
          !text.starts_with("DISPLAY=") && !text.starts_with("WAYLAND_DISPLAY=")) {
        environment.push_back(text);
      }
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DemoProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  DemoProcess(const DemoProcess&) = delete;
  DemoProcess& operator=(const DemoProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  std::string Output() const {
    std::ifstream file(m_outPath);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  void Signal(int number) const { kill(m_pid, number); }
  // The exit status; -1 when the program did not end by itself (a signal killed it).
  int Finish() {
    int status = 0;
    if (m_pid <= 0 || waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string m_outPath;
  pid_t m_pid = -1;
};

// SIGTERM stops the demo as it stops the station: no new updates, the running one finishes and is
// recorded, the summary and the records follow; and the run did not go as the manual page
// promises, so the status says so.
TEST(StationDemo, AStopSignalEndsItAsItEndsTheStation) {
  SKIP_WITHOUT_FORK();
  TempDir dir;
  const std::string log = dir.Path() + "/updates.jsonl";
  DemoProcess demo(dir, log, false);
  ASSERT_TRUE(demo.Started());
  // The first update under way: stop then.
  const bool started = WaitFor([&] { return demo.Output().find("] started") != std::string::npos; });
  demo.Signal(SIGTERM);
  const int status = demo.Finish();
  const std::string out = demo.Output();
  ASSERT_TRUE(started) << out;
  EXPECT_EQ(status, 1) << "ended by itself, as the run did not go as promised\n" << out;
  EXPECT_NE(out.find("stopping: no new updates"), std::string::npos) << out;
  EXPECT_NE(out.find("summary: "), std::string::npos) << out;
  const std::vector<std::string> lines = ReadLines(log);
  EXPECT_GE(lines.size(), 1U) << "the update that ran was recorded\n" << out;
  EXPECT_LT(lines.size(), DEMO_DEVICES) << out;
  std::size_t results = 0;
  for (std::size_t at = out.find("] result "); at != std::string::npos; at = out.find("] result ", at + 1)) {
    ++results;
  }
  EXPECT_EQ(results, lines.size()) << out;
  const std::string written = std::to_string(lines.size()) + (lines.size() == 1 ? " record" : " records");
  EXPECT_NE(out.find("demo: " + written + " written to " + log + ":\n"), std::string::npos) << out;
}

// The window's exit status tells the outcome too: 0 when it is closed (here by SIGTERM, idle)
// after the eight updates went as promised, 1 when it is stopped before they have.
TEST(StationDemo, TheWindowsStatusIsTheRunsOutcome) {
  SKIP_WITHOUT_FORK();
  for (const bool wholeRun : {true, false}) {
    SCOPED_TRACE(wholeRun ? "whole run" : "stopped early");
    TempDir dir;
    const std::string log = dir.Path() + "/updates.jsonl";
    DemoProcess demo(dir, log, true);
    ASSERT_TRUE(demo.Started());
    const bool reached = WaitFor([&] {
      return wholeRun ? ReadLines(log).size() >= DEMO_DEVICES
                      : demo.Output().find("records go to") != std::string::npos;
    });
    demo.Signal(SIGTERM);
    const int status = demo.Finish();
    ASSERT_TRUE(reached) << demo.Output();
    EXPECT_EQ(status, wholeRun ? 0 : 1) << demo.Output();
  }
}

}  // namespace
}  // namespace torv::test
