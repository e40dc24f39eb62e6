// torv-station and torv-station-demo as processes: the window and its stop signal, no display,
// the headless station without one, and the demo's window run through to its picture.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "support/no_fork.h"
#include "support/own_network.h"
#include "ui_test_harness.h"

namespace torv::test {
namespace {

const QString kStation = QStringLiteral(TORV_STATION_PATH);
const QString kStationDemo = QStringLiteral(TORV_STATION_DEMO_PATH);

struct Finished {
  int exitCode = -1;
  bool crashed = false;
  QByteArray out;
  QByteArray err;
};

// A temporary home for the station: its ports file and records stay out of the user's.
class StationProcess {
 public:
  explicit StationProcess(bool display) : m_window(display) {
    m_environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) {
      m_environment.remove(QString::fromLatin1(name));
    }
    if (display) m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path());
    m_environment.insert(QStringLiteral("XDG_STATE_HOME"), m_home.path());
    m_process.setProcessEnvironment(m_environment);
  }
  QProcessEnvironment& Environment() { return m_environment; }
  QString Path(const QString& name) const { return m_home.filePath(name); }

  // Runs the program; SIGTERM after `termAfterMs` when given. Waits at most 60 s.
  Finished Run(const QString& program, const QStringList& arguments, int termAfterMs = -1) {
    m_process.setProcessEnvironment(m_environment);
    if (m_window) {
      // A window takes the user's single-instance name: in a namespace of its own, tests that run
      // side by side do not meet.
      std::vector<std::string> words = test::InOwnNetwork({program.toStdString()});
      QStringList rest;
      for (std::size_t i = 1; i < words.size(); ++i) rest << QString::fromStdString(words[i]);
      m_process.start(QString::fromStdString(words.front()), rest + arguments);
    } else {
      m_process.start(program, arguments);
    }
    Finished run;
    if (!m_process.waitForStarted(10000)) return run;
    if (termAfterMs >= 0 && !m_process.waitForFinished(termAfterMs)) m_process.terminate();
    if (!m_process.waitForFinished(60000)) {
      m_process.kill();
      m_process.waitForFinished();
    }
    run.crashed = m_process.exitStatus() != QProcess::NormalExit;
    run.exitCode = m_process.exitCode();
    run.out = m_process.readAllStandardOutput();
    run.err = m_process.readAllStandardError();
    return run;
  }

 private:
  const bool m_window;
  QTemporaryDir m_home;
  QProcessEnvironment m_environment;
  QProcess m_process;
};

// With a display torv-station is the window (full screen when asked); SIGTERM with nothing
// updating closes it, as the first stop request ends the headless station once it is idle.
TEST(StationProgram, TheWindowEndsOnSigterm) {
  SKIP_WITHOUT_FORK();
  for (const QStringList& extra : {QStringList{}, QStringList{"--fullscreen"}}) {
    SCOPED_TRACE(extra.join(' ').toStdString());
    StationProcess station(true);
    const Finished run = station.Run(
        kStation, QStringList{"--port", "far=9-9", "--log", station.Path("updates.jsonl")} + extra, 1500);
    EXPECT_FALSE(run.crashed) << run.err.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(QFile::exists(station.Path("updates.jsonl"))) << "the record log was opened";
  }
}

TEST(StationProgram, WithoutADisplayTheWindowIsRefusedAndHeadlessRuns) {
  SKIP_WITHOUT_FORK();
  StationProcess none(false);
  const Finished window = none.Run(kStation, {"--port", "far=9-9"});
  EXPECT_EQ(window.exitCode, 1);
  EXPECT_EQ(window.err.count('\n'), 1) << window.err.toStdString();
  EXPECT_TRUE(window.err.contains("--headless")) << window.err.toStdString();

  none.Environment().insert(QStringLiteral("DISPLAY"), QStringLiteral(":77"));  // nobody there
  const Finished unreachable = none.Run(kStation, {"--port", "far=9-9"});
  EXPECT_FALSE(unreachable.crashed);
  EXPECT_EQ(unreachable.exitCode, 1);
  EXPECT_EQ(unreachable.err.count('\n'), 1) << unreachable.err.toStdString();

  StationProcess headless(false);
  const Finished run = headless.Run(kStation, {"--headless", "--port", "far=9-9"}, 1000);
  EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
  EXPECT_TRUE(run.out.contains("summary: 0 updated OK, 0 failed, 1 slot")) << run.out.toStdString();
}

// The demo's window on the fast clock: devices arrive, faults strike, and the picture is taken
// once the grid shows a result of each kind while others update.
TEST(StationProgram, TheDemoWindowRunsToItsPicture) {
  SKIP_WITHOUT_FORK();
  StationProcess demo(true);
  const QString picture = demo.Path("window.png");
  const Finished run =
      demo.Run(kStationDemo, {"--fast", "--log", demo.Path("updates.jsonl"), "--screenshot", picture});
  EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
  EXPECT_TRUE(run.out.contains("emulated devices")) << run.out.toStdString();
  EXPECT_TRUE(run.out.contains("screenshot saved to")) << run.out.toStdString();
  const QImage image(picture);
  EXPECT_FALSE(image.isNull());
  EXPECT_GE(image.width(), 4 * 250);
}

}  // namespace
}  // namespace torv::test
