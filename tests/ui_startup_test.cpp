// Start-up: the per-user single-instance guard, and the programs as processes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/single_instance.h"
#include "ui_test_harness.h"

namespace torv::test {
namespace {

using Outcome = SingleInstanceGuard::Outcome;

// Uses lstat, so a symbolic link is reported as itself and not as its target. A failed lookup
// gives 0, which also has no permission bits set; a check that the file exists has to test its
// type, as S_ISSOCK does.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// Acquires a guard on a thread of its own, as a second program would, while this thread serves the
// first guard's socket.
Outcome AcquireElsewhere(const std::string& key, const std::string& dir) {
  // -1 means no answer yet. Atomic because the second thread writes it while this one polls.
  std::atomic<int> outcome{-1};
  // A QThread: a guard that becomes first listens, and Qt's socket notifiers want one.
  std::unique_ptr<QThread> second(QThread::create([&] {
    // The guard lives only inside the thread's function, so a successful claim is given up before
    // the thread ends.
    SingleInstanceGuard guard(key, dir);
    outcome = static_cast<int>(guard.Acquire());
  }));
  second->start();
  // Polling here keeps this thread's events running; going straight to wait() would block the
  // thread that has to answer the second guard.
  WaitUntil([&] { return outcome.load() >= 0; }, 15000);
  // The outcome is stored before the guard is destroyed, so the join is still needed: it ensures
  // that the guard is gone and the captured references are no longer in use.
  second->wait();
  return static_cast<Outcome>(outcome.load());
}

TEST(SingleInstance, SecondStartAsksTheFirstToRaiseAndEnds) {
  QTemporaryDir dir;  // 0700, ours
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.path().toStdString();
  SingleInstanceGuard first("Veltro-D FirmwareUpdater v1.8", path);
  int raised = 0;
  // Connected without a context object, the lambda runs directly in the emitting thread, so a
  // plain int is enough as long as the signal comes from this one.
  QObject::connect(&first, &SingleInstanceGuard::RaiseRequested, [&raised] { ++raised; });
  ASSERT_EQ(first.Acquire(), Outcome::kFirst);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AcquireElsewhere("Veltro-D FirmwareUpdater v1.8", path), Outcome::kAnotherRuns);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The raise request may be delivered only after the second guard has its answer, so events are
  // served until the count is 1.
  EXPECT_TRUE(WaitUntil([&] { return raised == 1; }, 2000));

  // Another title is another tool.
  EXPECT_EQ(AcquireElsewhere("Customer Tool", path), Outcome::kFirst);
  // Only the user may reach the lock and the socket.
  EXPECT_EQ(ModeOf(first.SocketPath()) & 077, 0U);
  // The mask 077 covers the group and other bits; the owner's bits are left open.
  EXPECT_EQ(ModeOf(first.LockPath()) & 077, 0U);
  EXPECT_TRUE(S_ISSOCK(ModeOf(first.SocketPath())));
}

TEST(SingleInstance, StaleSocketOfACrashedInstanceIsTakenOver) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.path().toStdString();
  std::string socketPath;
  {
    // Never acquired: it is built only to learn the socket path for this key and directory, and is
    // gone before the path is bound.
    SingleInstanceGuard probe("Title", path);
    socketPath = probe.SocketPath();
  }
  // A socket file nobody listens on, as a crash leaves it.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short, so the path stays terminated. A path
  // too long for sun_path would be cut, and the S_ISSOCK check below would then fail.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the descriptor doesn't unlink the bound path, so the socket file stays behind with no
  // listener.
  close(fd);
  ASSERT_TRUE(S_ISSOCK(ModeOf(socketPath)));

  SingleInstanceGuard first("Title", path);
  int raised = 0;
  QObject::connect(&first, &SingleInstanceGuard::RaiseRequested, [&raised] { ++raised; });
  ASSERT_EQ(first.Acquire(), Outcome::kFirst);
  // Getting kFirst alone wouldn't show that the replaced socket works; a second start has to reach
  // it.
  EXPECT_EQ(AcquireElsewhere("Title", path), Outcome::kAnotherRuns);
  EXPECT_TRUE(WaitUntil([&] { return raised == 1; }, 2000));
}

TEST(SingleInstance, ADirectoryOthersCanEnterIsNotUsed) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // QTemporaryDir creates the directory as 0700; 0755 lets group and others list and enter it.
  ASSERT_EQ(chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
  SingleInstanceGuard guard("Title", dir.path().toStdString());
  EXPECT_EQ(guard.Acquire(), Outcome::kUnguarded);
  // The refusal must come before any lock or socket file is created.
  EXPECT_TRUE(QDir(dir.path()).isEmpty());

  // The same for $XDG_RUNTIME_DIR: the fallback is a 0700 directory of ours under /tmp.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string restore = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit().constData(), 1);
  const std::string chosen = PrivateRuntimeDir();
  // Restored before the checks so later tests see the original environment. An unset variable is
  // unset again, not left empty.
  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  EXPECT_EQ(chosen, "/tmp/torv-updater-" + std::to_string(getuid()));
  EXPECT_EQ(ModeOf(chosen) & 0777, 0700U);
}

// --- the demo program ----------------------------------------------------------------------------

QProcessEnvironment HeadlessEnvironment(const QString& runtimeDir) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The test's main sets QT_QPA_PLATFORM to offscreen and a child would inherit it; with all three
  // removed, the demo has to cope without a display by itself.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
  // Both demo processes get the same private directory, so they meet each other and not an
  // instance in the user's own session.
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
  return environment;
}

TEST(DemoProgram, HeadlessRunUpdatesTheEmulatorAndASecondStartEndsAtOnce) {
  QTemporaryDir runtime;
  QTemporaryDir output;
  ASSERT_TRUE(runtime.isValid() && output.isValid());
  const QString screenshot = output.filePath(QStringLiteral("window.png"));

  QProcess first;
  first.setProcessEnvironment(HeadlessEnvironment(runtime.path()));
  first.start(QStringLiteral(TORV_DEMO_PATH), {QStringLiteral("--screenshot"), screenshot});
  ASSERT_TRUE(first.waitForStarted(5000));
  QByteArray firstOut;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Each read drains the pipe, so the pieces are collected; the marker may arrive split over
        // two reads.
        firstOut += first.readAllStandardOutput();
        return firstOut.contains("demo: pressing Update");
      },
      15000));

  // Started only once the first has printed its marker, so the first is certainly still in its run
  // and holds the instance.
  QProcess second;
  second.setProcessEnvironment(HeadlessEnvironment(runtime.path()));
  const auto start = std::chrono::steady_clock::now();
  second.start(QStringLiteral(TORV_DEMO_PATH), {});
  ASSERT_TRUE(second.waitForFinished(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_FALSE(second.readAllStandardOutput().contains("demo:"));  // no window, no demo

  // Allows for the whole emulated update, including the device leaving and coming back.
  ASSERT_TRUE(first.waitForFinished(90000));
  firstOut += first.readAllStandardOutput();
  EXPECT_EQ(first.exitCode(), 0) << firstOut.toStdString();
  EXPECT_TRUE(firstOut.contains("demo: emulated device left")) << firstOut.toStdString();
  EXPECT_TRUE(firstOut.contains("demo: emulated device arrived"));
  EXPECT_TRUE(firstOut.contains("progress 30%\n"));
  EXPECT_TRUE(firstOut.contains("progress 100%\n"));
  EXPECT_TRUE(firstOut.contains("message box: title \"torv-updater-demo\" (no caption of its own), icon none, "
                                "text \"Update OK!\""));
  // A missing or unreadable file loads as a null image, so this also proves that the screenshot
  // was written.
  QImage image(screenshot);
  EXPECT_FALSE(image.isNull());
  EXPECT_GT(image.width(), 300);
}

}  // namespace
}  // namespace torv::test
