// The window programs' command line and the application name, without a window; and the five
// built programs' answers to -h and to an option they do not know.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/tool/command_line.h"
#include "app/common/program_file.h"
#include "support/no_fork.h"

// The first tests hand argument lists to the command line parsers inside this process and compare
// the results with tables of expected values; the later ones start the built binaries and judge
// them by exit status and captured output. Those go through Child, which owns a temporary
// directory and a process id, and its Finish hands the outcome back as a ProgramRun. A Child is
// started by its constructor, may then be waited on and signalled, and is reaped by Finish, in
// that order. Child copies environ with a few entries replaced, and POSIX leaves its declaration
// to the program.
extern char** environ;

namespace torv {
namespace {

// The list is taken by value, so putting the program name in front leaves the caller's table as it
// was. Unlike main's argv it has no closing null pointer: the count alone marks the end.
ProgramOptions Parse(Program program, std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "prog");
  return ParseProgramOptions(static_cast<int>(arguments.size()), arguments.data(), program);
}

using Strings = std::vector<std::string>;

// Two dashes become one, and "=value" becomes an argument of its own. The split is at the first
// '=' only: "--platform=vnc:size=800x600" gives the value "vnc:size=800x600".
TEST(CommandLine, QtsOptionsReachQtInTheFormItReads) {
  struct Case {
    std::vector<const char*> arguments;
    Strings qt;
    std::string platform;
  };
  const Case cases[] = {
      {{"-platform", "offscreen"}, {"-platform", "offscreen"}, "offscreen"},
      {{"--platform", "offscreen"}, {"-platform", "offscreen"}, "offscreen"},
      {{"--platform=vnc:size=800x600"}, {"-platform", "vnc:size=800x600"}, "vnc:size=800x600"},
      {{"-style", "fusion", "--reverse", "--print-identity"}, {"-style", "fusion", "-reverse"}, ""},
      {{"-display", ":1", "-geometry", "300x200"}, {"-display", ":1", "-geometry", "300x200"}, ""},
  };
  for (const Case& c : cases) {
    // A failing row is named by its first argument, so no row may have an empty list.
    SCOPED_TRACE(c.arguments.front());
    const ProgramOptions options = Parse(Program::kTool, c.arguments);
    EXPECT_FALSE(options.endNow) << options.error;
    EXPECT_EQ(options.qtArguments, c.qt);
    EXPECT_EQ(options.platform, c.platform);
  }
  // The table shows that --print-identity is kept from Qt; this shows that it still takes effect
  // after a Qt option that consumed a value.
  EXPECT_TRUE(Parse(Program::kTool, {"-style", "fusion", "--print-identity"}).printIdentity);
}

// --screenshot stands between two flags, so the test also fails if it takes no value or swallows
// the --trace behind it.
TEST(CommandLine, TheDemoReadsItsOwnOptions) {
  const ProgramOptions options = Parse(Program::kDemo, {"--auto", "--screenshot", "w.png", "--trace"});
  EXPECT_FALSE(options.endNow) << options.error;
  EXPECT_TRUE(options.autoRun);
  EXPECT_TRUE(options.trace);
  EXPECT_EQ(options.screenshot, "w.png");
  EXPECT_TRUE(options.qtArguments.empty());
}

TEST(CommandLine, WhatIsNotUnderstoodEndsWithStatus2) {
  struct Case {
    // Which options are known depends on the program: the --auto that the demo accepts above is
    // unknown to the tool.
    Program program;
    std::vector<const char*> arguments;
    std::string firstLine;
  };
  // A complaint names the option without its value, so "--frob=1" is reported as '--frob'. The
  // escape byte in the last row must come out as the four visible characters \x1B, so that a
  // terminal prints the argument instead of obeying it.
  const std::vector<Case> cases = {
      {Program::kTool, {"--auto"}, "torv-updater: unknown option '--auto'"},  // the demo's, not the tool's
      {Program::kTool, {"-print-identity", "--frob=1"}, "torv-updater: unknown option '--frob'"},
      {Program::kTool, {"stray"}, "torv-updater: unexpected argument 'stray'"},  // no plain arguments
      {Program::kDemo, {"--screenshot"}, "torv-updater-demo: option '--screenshot' needs a value"},
      {Program::kDemo, {"--trace=yes"}, "torv-updater-demo: option '--trace' takes no value"},
      {Program::kDemo, {"-platform"}, "torv-updater-demo: option '-platform' needs a value"},  // Qt's
      {Program::kDemo, {"--\x1b]0;x"}, "torv-updater-demo: unknown option '--\\x1B]0;x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const ProgramOptions options = Parse(c.program, c.arguments);
    EXPECT_TRUE(options.endNow);
    EXPECT_EQ(options.exitCode, 2);
    EXPECT_TRUE(options.output.empty());
    const std::string name = ProgramName(c.program);
    EXPECT_EQ(options.error, c.firstLine + "\nTry '" + name + " --help' for more information.\n");
  }
}

// The station programs' own parser reads what is left once Qt's options are out, in its order.
TEST(CommandLine, QtsOptionsComeOutOfTheStationsCommandLine) {
  struct Case {
    std::vector<const char*> arguments;
    Strings qt;
    Strings rest;
    std::string platform;
  };
  // What is not exactly a Qt option stays in the rest: "-reverse=1" gives a value to a flag that
  // takes none, and "platform" has no dash.
  const Case cases[] = {
      {{"--port", "A=1-1", "-platform", "offscreen", "--once"},
       {"-platform", "offscreen"},
       {"prog", "--port", "A=1-1", "--once"},
       "offscreen"},
      {{"--platform=xcb", "-style=fusion", "--reverse", "--log", "x"},
       {"-platform", "xcb", "-style", "fusion", "-reverse"},
       {"prog", "--log", "x"},
       "xcb"},
      {{"--", "-platform", "x"}, {}, {"prog", "--", "-platform", "x"}, ""},  // nothing after "--" is Qt's
      {{"-reverse=1", "platform"}, {}, {"prog", "-reverse=1", "platform"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<const char*> argv = c.arguments;
    // The program name is expected back at the front of the rest, so the next parser gets a
    // command line of the usual shape.
    argv.insert(argv.begin(), "prog");
    const QtOptionSplit split = SplitQtOptions(static_cast<int>(argv.size()), argv.data());
    EXPECT_TRUE(split.error.empty()) << split.error;
    EXPECT_EQ(split.qtArguments, c.qt);
    EXPECT_EQ(split.rest, c.rest);
    EXPECT_EQ(split.platform, c.platform);
  }
  // The value of -style is missing because the list ends there. The count passed below must match
  // this array.
  const char* missing[] = {"prog", "--once", "-style"};
  EXPECT_FALSE(SplitQtOptions(3, missing).error.empty());
}

// Only the last extension goes, so "tool.v2.exe" keeps ".v2", and a leading dot starts a name, not
// an extension. Linux appends " (deleted)" to the /proc/self/exe target of a program whose file
// was removed while it ran.
TEST(ProgramName, IsTheFileNameLessItsExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/torv-updater", "torv-updater"}, {"/opt/line 3/acme-updater.bin", "acme-updater"},
      {"/tmp/tool.v2.exe", "tool.v2"},           {"/usr/bin/torv-updater (deleted)", "torv-updater"},
      {"/home/op/.updater", ".updater"},         {"relative.name", "relative"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(ProgramNameOfPath(path), name) << path;
  // This is the test binary's own file name; renaming the build target means changing it here.
  EXPECT_EQ(RunningProgramName(), "app_command_line_test");
}

// --- the five built programs -----------------------------------------------------------------

struct ProgramRun {
  int status = -1;  // exit status; -1 when it did not exit by itself
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A program of ours as a child process, its output in files of a directory of its own, on Qt's
// offscreen platform (no display needed).
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> arguments) {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "app_program_XXXXXX").string();
    // mkdtemp writes the final name into the pattern itself. If it fails, the directory stays
    // empty and the process id -1, so Started() is false and the destructor does nothing.
    if (mkdtemp(pattern.data()) == nullptr) return;
    m_dir = pattern;
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The inherited values of these three variables are left out below, since with duplicates it
    // is not settled which one a program sees. The XDG paths keep the user's own settings and
    // update log out of the test.
    std::vector<std::string> environment{"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + m_dir.string(),
                                         "XDG_STATE_HOME=" + m_dir.string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!text.starts_with("QT_QPA_PLATFORM=") && !text.starts_with("XDG_CONFIG_HOME=") &&
          !text.starts_with("XDG_STATE_HOME=")) {
        environment.push_back(text);
      }
    }
    // Pointers are collected only once the list is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (m_dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (m_dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // posix_spawn returns the error number itself, and on failure the process id is unspecified,
    // hence the reset to -1.
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Covers a test that returned before Finish: the kill comes first so that waitpid cannot block
  // on a program still running.
  ~Child() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return m_pid > 0; }
  const std::filesystem::path& Dir() const { return m_dir; }
  std::string Out() const { return ReadFile(m_dir / "out"); }
  // Waits (at most a minute of wall time, a bound and not a measure) until stdout holds `text`.
  bool WaitForOutput(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (Out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Call only between a successful start and Finish: with a process id of -1, kill would address
  // every process the user may signal.
  void Signal(int number) const { kill(m_pid, number); }
  // Blocks until the child ends, and reads the files only then, so the texts are complete. The id
  // is reset because a reaped number may be given to another process, which the destructor must
  // not kill.
  ProgramRun Finish() {
    ProgramRun run;
    int status = 0;
    if (m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid) {
      m_pid = -1;
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    run.out = ReadFile(m_dir / "out");
    run.err = ReadFile(m_dir / "err");
    return run;
  }

 private:
  std::filesystem::path m_dir;
  pid_t m_pid = -1;
};

// EXPECT, not ASSERT, because ASSERT returns without a value and this function has one. A program
// that did not start gives status -1.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
  Child child(program, arguments);
  EXPECT_TRUE(child.Started()) << program;
  return child.Finish();
}

struct BuiltProgram {
  const char* name;
  const char* path;
};
constexpr BuiltProgram kPrograms[] = {
    {"torv-updater", TORV_UPDATER_PATH},           {"torv-updater-demo", TORV_UPDATER_DEMO_PATH},
    {"torv-customize", TORV_CUSTOMIZE_PATH},       {"torv-station", TORV_STATION_PATH},
    {"torv-station-demo", TORV_STATION_DEMO_PATH},
};

// Every program says what it did not understand in the same two lines, and -h is --help.
TEST(Programs, AnswerABadOptionAndMinusHAlike) {
  SKIP_WITHOUT_FORK();
  for (const BuiltProgram& program : kPrograms) {
    SCOPED_TRACE(program.name);
    const std::string name = program.name;
    for (const char* bad : {"--bogus", "--bogus=1", "-q"}) {
      SCOPED_TRACE(bad);
      const ProgramRun run = RunProgram(program.path, {bad});
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      // Without a '=' find gives npos and substr keeps the whole text: "--bogus=1" becomes
      // "--bogus", "-q" stays "-q".
      const std::string option = std::string(bad).substr(0, std::string(bad).find('='));
      EXPECT_EQ(run.err, name + ": unknown option '" + option + "'\nTry '" + name +
                             " --help' for more information.\n");
    }
    const ProgramRun help = RunProgram(program.path, {"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find(name), std::string::npos) << help.out;
    const ProgramRun h = RunProgram(program.path, {"-h"});
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(h.out, help.out);
  }
}

// A terminal that goes away (SIGHUP) is a stop request as SIGINT and SIGTERM are: the headless
// station ends as asked, with its summary, instead of dying mid-update.
TEST(Programs, HeadlessStationStopsOnEachStopSignal) {
  SKIP_WITHOUT_FORK();
  for (const int number : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(number));
    Child station(TORV_STATION_PATH, {"--headless", "--port", "far=9-9"});
    ASSERT_TRUE(station.Started());
    // The signal must wait for this line: one that arrives before the program has set up its
    // handling would kill it, and the status would be -1.
    ASSERT_TRUE(station.WaitForOutput("station started")) << station.Finish().err;
    station.Signal(number);
    const ProgramRun run = station.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("stopping: no new updates"), std::string::npos) << run.out;
    // The newline in the expected text pins the singular: "1 slots" would not match.
    EXPECT_NE(run.out.find("summary: 0 updated OK, 0 failed, 1 slot\n"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace torv
