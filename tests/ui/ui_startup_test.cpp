// Start-up: the per-user single-instance guard, the window each program shows, and the programs as
// processes (command line, display, instance keys, box titles, console output).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/tool/command_line.h"
#include "app/common/customization_slots.h"
#include "app/common/single_instance.h"
#include "app/tool/torv_write_eeprom_mp_app.h"
#include "ui_test_harness.h"

#include "support/no_fork.h"

namespace torv::test {
namespace {

using Outcome = SingleInstanceGuard::Outcome;
const char* const kTool = ProgramName(Program::kTool);
const char* const kDemo = ProgramName(Program::kDemo);

// Test processes run side by side; each test's titles are its own.
std::string UniqueTitle(const std::string& what) {
  return "guard test " + std::to_string(getpid()) + " " + what;
}

// Acquires a guard on a thread of its own, as a second program would, while this thread serves the
// first guard's socket.
Outcome AcquireElsewhere(const char* program, const std::string& title) {
  std::atomic<int> outcome{-1};
  // A QThread: a guard that becomes first listens, and Qt's socket notifiers want one.
  std::unique_ptr<QThread> second(QThread::create([&] {
    SingleInstanceGuard guard(program, title);
    outcome = static_cast<int>(guard.Acquire());
  }));
  second->start();
  WaitUntil([&] { return outcome.load() >= 0; }, 15000);
  second->wait();
  return static_cast<Outcome>(outcome.load());
}

TEST(SingleInstance, SecondStartAsksTheFirstToRaiseAndEnds) {
  const std::string title = UniqueTitle("second start");
  int raised = 0;
  {
    SingleInstanceGuard first(kTool, title);
    QObject::connect(&first, &SingleInstanceGuard::RaiseRequested, [&raised] { ++raised; });
    ASSERT_EQ(first.Acquire(), Outcome::kFirst);
    EXPECT_NE(first.SocketName().find("/" + std::to_string(getuid()) + "/"), std::string::npos);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AcquireElsewhere(kTool, title), Outcome::kAnotherRuns);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(WaitUntil([&] { return raised == 1; }, 2000));

    // Another title is another tool.
    EXPECT_EQ(AcquireElsewhere(kTool, UniqueTitle("another title")), Outcome::kFirst);
  }
  // An instance that has ended leaves nothing behind.
  EXPECT_EQ(AcquireElsewhere(kTool, title), Outcome::kFirst);
  EXPECT_EQ(raised, 1);
}

TEST(SingleInstance, TheDemoAndTheToolNeverAnswerForEachOther) {
  for (const std::string& title : {std::string("Veltro-D FirmwareUpdater v1.8"), std::string("")}) {
    EXPECT_NE(InstanceSocketName(kTool, title), InstanceSocketName(kDemo, title));
  }
  const std::string title = UniqueTitle("one title, two programs");
  SingleInstanceGuard tool(kTool, title);
  int toolRaised = 0;
  QObject::connect(&tool, &SingleInstanceGuard::RaiseRequested, [&toolRaised] { ++toolRaised; });
  ASSERT_EQ(tool.Acquire(), Outcome::kFirst);
  SingleInstanceGuard demo(kDemo, title);
  int demoRaised = 0;
  QObject::connect(&demo, &SingleInstanceGuard::RaiseRequested, [&demoRaised] { ++demoRaised; });
  ASSERT_EQ(demo.Acquire(), Outcome::kFirst);

  EXPECT_EQ(AcquireElsewhere(kDemo, title), Outcome::kAnotherRuns);
  EXPECT_TRUE(WaitUntil([&] { return demoRaised == 1; }, 2000));
  EXPECT_EQ(AcquireElsewhere(kTool, title), Outcome::kAnotherRuns);
  EXPECT_TRUE(WaitUntil([&] { return toolRaised == 1; }, 2000));
  EXPECT_EQ(demoRaised, 1);
}

TEST(SingleInstance, TheEnvironmentDoesNotMoveTheGuard) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved != nullptr ? saved : "";
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  const std::string title = UniqueTitle("environment");

  setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
  SingleInstanceGuard first(kTool, title);
  ASSERT_EQ(first.Acquire(), Outcome::kFirst);
  unsetenv("XDG_RUNTIME_DIR");
  const Outcome unset = AcquireElsewhere(kTool, title);
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  const Outcome elsewhere = AcquireElsewhere(kTool, title);
  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  EXPECT_EQ(unset, Outcome::kAnotherRuns);
  EXPECT_EQ(elsewhere, Outcome::kAnotherRuns);
  EXPECT_TRUE(QDir(runtime.path()).isEmpty());
}

// --- another user on the same abstract name (needs root to become one) ---------------------------

constexpr uid_t kNobody = 65534;

socklen_t AbstractAddressOf(const std::string& name, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Forks a child that becomes user nobody and runs `body` (system calls only), which writes one byte
// to `readyFd` once it is in place; the child's exit status is `body`'s result.
pid_t RunAsNobody(int (*body)(const std::string&, int), const std::string& name, int readyFd) {
  const pid_t child = fork();
  if (child != 0) return child;
  alarm(20);  // never outlive a broken test
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(90);
  _exit(body(name, readyFd));
}

int WaitForExit(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) WaitUntil([] { return false; }, 10);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Holds the name; exits 0 when the guard connected and left without a word, 3 when it sent anything.
int HoldTheName(const std::string& name, int readyFd) {
  sockaddr_un address{};
  const socklen_t length = AbstractAddressOf(name, address);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) return 91;
  if (write(readyFd, "x", 1) != 1) return 92;
  const int client = accept(fd, nullptr, nullptr);
  if (client < 0) return 93;
  char byte = 0;
  return recv(client, &byte, 1, 0) > 0 ? 3 : 0;
}

// Asks the holder to raise; exits 0 when it closed without an answer, 3 when it answered.
int AskTheHolder(const std::string& name, int readyFd) {
  sockaddr_un address{};
  const socklen_t length = AbstractAddressOf(name, address);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return 91;
  if (write(readyFd, "x", 1) != 1) return 92;
  if (send(fd, "raise\n", 6, MSG_NOSIGNAL) != 6) return 0;  // dropped before it could ask
  char answer[8] = {};
  return recv(fd, answer, sizeof answer, 0) > 0 ? 3 : 0;
}

TEST(SingleInstance, AnotherUserCanNeitherAnswerForUsNorRaiseUs) {
  SKIP_WITHOUT_FORK();
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  char byte = 0;

  // Another user took our name first: the tool runs without the guard and tells it nothing.
  const std::string taken = UniqueTitle("taken by another user");
  const pid_t holder = RunAsNobody(HoldTheName, InstanceSocketName(kTool, taken), ready[1]);
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  SingleInstanceGuard guard(kTool, taken);
  EXPECT_EQ(guard.Acquire(), Outcome::kUnguarded);
  EXPECT_EQ(WaitForExit(holder), 0);

  // Another user asks our running tool to raise: it is dropped unanswered.
  const std::string ours = UniqueTitle("ours");
  SingleInstanceGuard first(kTool, ours);
  int raised = 0;
  QObject::connect(&first, &SingleInstanceGuard::RaiseRequested, [&raised] { ++raised; });
  ASSERT_EQ(first.Acquire(), Outcome::kFirst);
  const pid_t asker = RunAsNobody(AskTheHolder, first.SocketName(), ready[1]);
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(WaitForExit(asker), 0);
  EXPECT_EQ(raised, 0);
  close(ready[0]);
  close(ready[1]);
}

// --- the window of each program -----------------------------------------------------------------

TEST(ProgramWindow, TheDemoSaysItDrivesAnEmulatedDevice) {
  const DialogCustomization tool = CustomizationFor(Program::kTool);
  EXPECT_EQ(tool.title, CustomizedTitle());
  EXPECT_EQ(tool.customerIdText, CustomizedCustomerIdText());
  EXPECT_TRUE(tool.notice.empty());

  const DialogCustomization demo = CustomizationFor(Program::kDemo);
  EXPECT_EQ(demo.title, CustomizedTitle() + " [DEMO: emulated device]");
  EXPECT_EQ(demo.customerIdText, CustomizedCustomerIdText());

  sim::VirtualClock clock;
  sim::EmulatedHidPlatform platform(clock);
  CTorvWriteEepromMPDlg dialog(platform, clock, nullptr, demo);
  dialog.show();
  EXPECT_EQ(dialog.windowTitle().toStdString(), demo.title);
  const auto* notice = dialog.findChild<QLabel*>(QStringLiteral("notice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text().toStdString(),
            "DEMO: this window drives a built-in emulated device. No real device is updated.");
  // It covers none of the controls the operator uses, and fits in the window.
  for (const int id : {IDC_UPDATE, IDC_PROGRESS, IDC_EXIT, IDC_STATUS_MARK}) {
    EXPECT_FALSE(notice->geometry().intersects(dialog.Control(id)->geometry())) << id;
  }
  EXPECT_TRUE(dialog.rect().contains(notice->geometry()));
  dialog.close();
}

// --- the programs as processes ------------------------------------------------------------------

QProcessEnvironment HeadlessEnvironment() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) {
    environment.remove(QString::fromLatin1(name));
  }
  return environment;
}

struct Finished {
  int exitCode = -1;
  bool crashed = false;
  QByteArray out;
  QByteArray err;
};

Finished RunProgram(const QString& path, const QStringList& arguments,
                    const QProcessEnvironment& environment) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(path, arguments);
  Finished run;
  if (!process.waitForFinished(15000)) {
    process.kill();
    process.waitForFinished();
  }
  run.crashed = process.exitStatus() != QProcess::NormalExit;
  run.exitCode = process.exitCode();
  run.out = process.readAllStandardOutput();
  run.err = process.readAllStandardError();
  return run;
}

const QString kToolPath = QStringLiteral(TORV_UPDATER_PATH);
const QString kDemoPath = QStringLiteral(TORV_DEMO_PATH);

TEST(ProgramCommandLine, HelpVersionAndMistakesNeedNoDisplay) {
  SKIP_WITHOUT_FORK();
  const QProcessEnvironment environment = HeadlessEnvironment();
  for (const auto& [path, name] :
       {std::pair{kToolPath, std::string(kTool)}, std::pair{kDemoPath, std::string(kDemo)}}) {
    SCOPED_TRACE(name);
    const Finished help = RunProgram(path, {QStringLiteral("--help")}, environment);
    EXPECT_FALSE(help.crashed);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith(QByteArray::fromStdString("Usage: " + name + " [options]\n")))
        << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("--print-identity"));
    EXPECT_TRUE(help.out.contains("-platform NAME"));
    EXPECT_EQ(help.out.contains("--screenshot"), name == kDemo);
    EXPECT_TRUE(help.err.isEmpty()) << help.err.toStdString();

    const Finished version = RunProgram(path, {QStringLiteral("--version")}, environment);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.toStdString(), name + " " TORV_PROJECT_VERSION "\n");

    const Finished unknown = RunProgram(path, {QStringLiteral("--frobnicate")}, environment);
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.out.isEmpty());
    EXPECT_TRUE(unknown.err.startsWith(QByteArray::fromStdString(name + ": "))) << unknown.err.toStdString();
    EXPECT_TRUE(unknown.err.contains("frobnicate"));
  }
  // The demo's options are not the tool's.
  EXPECT_EQ(RunProgram(kToolPath, {QStringLiteral("--auto")}, environment).exitCode, 2);
  EXPECT_EQ(RunProgram(kDemoPath, {QStringLiteral("--screenshot")}, environment).exitCode, 2);
}

TEST(ProgramCommandLine, AnUnreachableDisplayEndsWithOneLine) {
  SKIP_WITHOUT_FORK();
  QProcessEnvironment environment = HeadlessEnvironment();
  environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":77"));
  for (const QString& path : {kToolPath, kDemoPath}) {
    SCOPED_TRACE(path.toStdString());
    const Finished run = RunProgram(path, {}, environment);
    EXPECT_FALSE(run.crashed);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_EQ(run.err.count('\n'), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.endsWith("could not connect to display :77\n")) << run.err.toStdString();
  }
}

// The first demo runs from a copy named "acme-updater.bin", started through a symbolic link of
// another name, with XDG_RUNTIME_DIR set. While it runs, a second demo starts without
// XDG_RUNTIME_DIR, and the real tool starts with Qt's platform option in each of its spellings.
TEST(DemoProgram, HeadlessRunUpdatesTheEmulatorAndOnlyASecondDemoEndsAtOnce) {
  SKIP_WITHOUT_FORK();
  QTemporaryDir runtime;
  QTemporaryDir work;
  ASSERT_TRUE(runtime.isValid() && work.isValid());
  const QString screenshot = work.filePath(QStringLiteral("window.png"));
  const QString copy = work.filePath(QStringLiteral("acme-updater.bin"));
  const QString link = work.filePath(QStringLiteral("start-the-demo"));
  ASSERT_TRUE(QFile::copy(kDemoPath, copy));
  ASSERT_TRUE(QFile::link(copy, link));

  QProcessEnvironment withRuntime = HeadlessEnvironment();
  withRuntime.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
  QProcess first;
  first.setProcessEnvironment(withRuntime);
  first.start(link, {QStringLiteral("--screenshot"), screenshot});
  ASSERT_TRUE(first.waitForStarted(5000));
  QByteArray firstOut;
  ASSERT_TRUE(WaitUntil(
      [&] {
        firstOut += first.readAllStandardOutput();
        return firstOut.contains("demo: pressing Update");
      },
      15000));

  QProcessEnvironment withoutRuntime = HeadlessEnvironment();
  withoutRuntime.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  const auto start = std::chrono::steady_clock::now();
  const Finished second = RunProgram(kDemoPath, {}, withoutRuntime);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(second.crashed);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_FALSE(second.out.contains("demo:"));  // no window, no demo

  // The real tool, same title, is not the demo: it opens its own window and waits for the operator
  // (no device here). Without the platform option reaching Qt it would end at once on the
  // unreachable display.
  QProcessEnvironment unreachable = HeadlessEnvironment();
  unreachable.insert(QStringLiteral("DISPLAY"), QStringLiteral(":77"));
  const QStringList spellings[] = {{QStringLiteral("-platform"), QStringLiteral("offscreen")},
                                   {QStringLiteral("--platform"), QStringLiteral("offscreen")},
                                   {QStringLiteral("--platform=offscreen")}};
  for (const QStringList& arguments : spellings) {
    SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
    QProcess tool;
    tool.setProcessEnvironment(unreachable);
    tool.start(kToolPath, arguments);
    ASSERT_TRUE(tool.waitForStarted(5000));
    EXPECT_FALSE(tool.waitForFinished(2000)) << tool.readAllStandardError().toStdString();
    tool.kill();
    tool.waitForFinished();
  }

  ASSERT_TRUE(first.waitForFinished(90000));
  firstOut += first.readAllStandardOutput();
  EXPECT_EQ(first.exitCode(), 0) << firstOut.toStdString();
  EXPECT_TRUE(firstOut.contains("demo: emulated device left")) << firstOut.toStdString();
  EXPECT_TRUE(firstOut.contains("demo: emulated device arrived"));
  EXPECT_TRUE(firstOut.contains("progress 30%\n"));
  EXPECT_TRUE(firstOut.contains("progress 100%\n"));
  // Boxes without a caption carry the program file's name less its extension.
  EXPECT_TRUE(
      firstOut.contains("message box: title \"acme-updater\" (no caption of its own), icon none, "
                        "text \"Update OK!\""))
      << firstOut.toStdString();
  // Only what the operator would see: Qt has nothing to say on a good run.
  const QByteArray firstErr = first.readAllStandardError();
  EXPECT_TRUE(firstErr.isEmpty()) << firstErr.toStdString();
  QImage image(screenshot);
  EXPECT_FALSE(image.isNull());
  EXPECT_GT(image.width(), 300);
}

}  // namespace
}  // namespace torv::test
