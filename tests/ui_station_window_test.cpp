// The station window over the station core on emulated devices (real time sped up 20 times): tiles
// follow their slots through whole updates and failures, the counts, Retry, the order of the grid,
// and the ways the window ends (closing while slots update, the command line's stop requests).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <map>
#include <set>

#include "sim/fault_rules.h"
#include "support/engine_bench.h"
#include "support/station_rig.h"
#include "ui/station_window.h"
#include "ui_test_harness.h"
#include "update/messages.h"

namespace torv::test {
namespace {

// Each line of the file becomes one entry. A line that is not a JSON object gives an empty one, so
// it still counts in size(), and its "ok" and "interrupted" read as false.
std::vector<QJsonObject> Records(const std::string& path) {
  std::vector<QJsonObject> records;
  for (const std::string& line : ReadLines(path)) {
    records.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
  }
  return records;
}

// One text per line with no newline after the last, the form in which a tile's ResultText() is
// compared.
QString Joined(const std::vector<std::string>& texts) {
  QStringList lines;
  for (const std::string& text : texts) lines << QString::fromStdString(text);
  return lines.join(QLatin1Char('\n'));
}

// The window over a rig's started station.
struct WindowRig {
  // Runs `arrange` once the devices exist but before the station starts, so a fault rule set there
  // is in place for the first command. A failed start is an EXPECT because gtest's ASSERT macros
  // return and cannot be used in a constructor.
  explicit WindowRig(std::size_t devices, StationOptions options = {}, StationEvents* events = nullptr,
                     const std::function<void(StationRig&)>& arrange = nullptr)
      : rig(devices) {
    if (arrange) arrange(rig);
    Station& station = rig.MakeStation(options);
    std::string error;
    EXPECT_TRUE(station.Start(error)) << error;
    window = std::make_unique<StationWindow>(station, rig.clock, events,
                                             StationWindowOptions{"Station test", "", rig.RecordPath()});
    window->show();
  }
  // The window goes first because it was built over the station; the station then goes while the
  // rig's platform and clock still stand.
  ~WindowRig() {
    window.reset();
    rig.station.reset();
  }
  // Looks the tile up afresh on each call and gives nullptr for an index without a tile. Tests
  // dereference the result directly only after a TileSays() wait has shown that the tile exists.
  StationTile* Tile(std::size_t index) {
    const auto tiles = window->Tiles();
    return index < tiles.size() ? tiles[index] : nullptr;
  }
  // Waits for the exact text, so it suits READY, OK, FAILED and EMPTY. "UPDATING" is followed by a
  // changing percentage, and tests wait for that one with startsWith().
  bool TileSays(std::size_t index, const QString& state) {
    return WaitUntil([&] { return Tile(index) != nullptr && Tile(index)->StateText() == state; });
  }

  StationRig rig;
  std::unique_ptr<StationWindow> window;
};

// With automatic starts off, a slot stays READY until the test starts it, so the READY state can
// be waited for without racing an update.
StationOptions NoAutoStart() {
  StationOptions options;
  options.autoStart = false;
  return options;
}

// Answers the next question box of `parent` with `button` once it is up; its text goes to `text`.
void AnswerNextQuestion(QWidget* parent, QMessageBox::StandardButton button, QString* text) {
  // Call this before the close() that asks: close() returns only after the answer, so the timer
  // has to be running by then. As a child of `parent`, the timer goes with the window if no
  // question ever comes. `text` must outlive the answer.
  auto* poll = new QTimer(parent);
  QObject::connect(poll, &QTimer::timeout, parent, [=] {
    for (QMessageBox* box : parent->findChildren<QMessageBox*>()) {
      // A box that was answered earlier can still be a hidden child of the window; only one that
      // is up is answered.
      if (!box->isVisible()) continue;
      *text = box->text();
      poll->deleteLater();
      // The box must offer `button` as a standard button, since QMessageBox::button() returns null
      // for one it does not have.
      box->button(button)->click();
      return;
    }
  });
  poll->start(10);
}

TEST(StationWindow, TilesFollowWholeUpdatesAndEmptyWhenTheDeviceLeaves) {
  WindowRig w(2, NoAutoStart());
  ASSERT_TRUE(w.TileSays(0, "READY") && w.TileSays(1, "READY"));
  EXPECT_EQ(w.Tile(0)->Port(), w.rig.PortOf(0)) << "unconfigured slots in the bus's order";
  EXPECT_EQ(w.Tile(1)->Port(), w.rig.PortOf(1));
  EXPECT_TRUE(w.Tile(0)->ActionButton()->isVisible());
  EXPECT_EQ(w.Tile(0)->ActionButton()->text(), "Start");

  // Every state the first tile shows on the way, with its colour.
  std::vector<QString> seen{w.Tile(0)->StateText()};
  // Keyed by the state's first word, so that all percentages share the one entry "UPDATING".
  std::map<QString, QColor> colours{{"READY", w.Tile(0)->StateColour()}};
  std::vector<int> percents;
  w.window->StartAllButton()->click();
  // The wait's condition doubles as the recorder: every poll samples the first tile until both
  // tiles say OK.
  ASSERT_TRUE(WaitUntil([&] {
    StationTile* tile = w.Tile(0);
    const QString state = tile->StateText();
    // Only changes are kept, so polls that see the same text twice add one entry.
    if (state != seen.back()) seen.push_back(state);
    if (state.startsWith("UPDATING")) {
      // Sampled only while updating, which keeps the values of READY and OK out of the order check
      // below.
      percents.push_back(tile->Progress());
      colours["UPDATING"] = tile->StateColour();
    }
    colours[state.section(' ', 0, 0)] = tile->StateColour();
    return state == "OK" && w.Tile(1)->StateText() == "OK";
  }));
  // READY, one UPDATING text and OK make three, and seen[1] below needs this. The later check for
  // more than three asks for a second, different percentage.
  ASSERT_GE(seen.size(), 3U);
  EXPECT_EQ(seen.front(), "READY");
  EXPECT_TRUE(seen[1].startsWith("UPDATING ")) << seen[1].toStdString();
  EXPECT_EQ(seen.back(), "OK");
  // Equal neighbours pass: 10, 10, 20 is sorted, 20, 10 is not.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << "progress never goes back";
  EXPECT_GT(seen.size(), 3U) << "the percentage moves on while updating";

  StationTile* tile = w.Tile(0);
  EXPECT_EQ(tile->Progress(), 100);
  // Built from pointer and size because a string_view need not end in a null character.
  EXPECT_EQ(tile->ResultText(), QString::fromUtf8(msg::UPDATE_OK.data(), msg::UPDATE_OK.size()));
  EXPECT_TRUE(tile->ElapsedShown().startsWith("elapsed 0:")) << tile->ElapsedShown().toStdString();
  EXPECT_NE(tile->ElapsedShown(), "elapsed 0:00") << "an update takes seconds of station time";
  EXPECT_FALSE(tile->ActionButton()->isVisible()) << "an updated device is not offered again";
  EXPECT_EQ(w.window->OkCountText(), "2");
  EXPECT_EQ(w.window->FailedCountText(), "0");
  // The blanks around the 2 keep a rate such as 12 or 20 from matching.
  EXPECT_TRUE(w.window->PerHourText().contains(" 2 ")) << w.window->PerHourText().toStdString();

  // The device leaves: the tile is empty again and keeps the last update's texts.
  w.rig.platform.Unplug(0);
  ASSERT_TRUE(w.TileSays(0, "EMPTY"));
  colours["EMPTY"] = w.Tile(0)->StateColour();
  EXPECT_EQ(w.Tile(0)->Progress(), 0);
  EXPECT_TRUE(w.Tile(0)->ResultText().startsWith("Last update:\n"));
  EXPECT_TRUE(w.Tile(0)->ResultText().endsWith("Update OK!"));
  EXPECT_FALSE(w.Tile(0)->ActionButton()->isVisible());
  EXPECT_EQ(w.Tile(1)->StateText(), "OK");

  std::set<QRgb> distinct;
  for (const auto& [state, colour] : colours) distinct.insert(colour.rgb());
  // READY, UPDATING, OK and EMPTY. A stray FAILED on the way would make five and fail here too.
  EXPECT_EQ(colours.size(), 4U);
  EXPECT_EQ(distinct.size(), colours.size()) << "each state has a colour of its own, besides its word";
}

// A failure shows the tool's very texts; Retry updates the device again.
TEST(StationWindow, AFailureShowsTheToolsTextsAndRetryUpdatesAgain) {
  // The same rule goes to the tool's device and to the station's, so both updates fail at the same
  // command and their texts can be compared.
  const auto fault = [](sim::EmulatedDevice& device) {
    device.AddFaultRule(sim::AtCommand(2, sim::DropAnswer()));
  };
  EngineBench tool;
  tool.Start();
  fault(tool.device);
  // Update() returning true means that the update came to its end, not that it succeeded; this one
  // fails.
  ASSERT_TRUE(tool.Update());
  const std::vector<std::string> toolTexts = tool.dialog.MessageTexts();
  ASSERT_FALSE(toolTexts.empty());

  WindowRig w(1, NoAutoStart(), nullptr, [&](StationRig& rig) { fault(*rig.devices[0]); });
  ASSERT_TRUE(w.TileSays(0, "READY"));
  w.Tile(0)->ActionButton()->click();  // "Start" on the ready tile
  ASSERT_TRUE(w.TileSays(0, "FAILED"));
  StationTile* tile = w.Tile(0);
  EXPECT_EQ(tile->ResultText(), Joined(toolTexts));
  EXPECT_EQ(tile->StateColour(), QColor("#c62828"));
  EXPECT_EQ(w.window->FailedCountText(), "1");
  EXPECT_EQ(w.window->OkCountText(), "0");
  ASSERT_TRUE(tile->ActionButton()->isVisible());
  ASSERT_EQ(tile->ActionButton()->text(), "Retry");

  tile->ActionButton()->click();  // the fault was a one-off: the retry goes through
  ASSERT_TRUE(w.TileSays(0, "OK"));
  EXPECT_EQ(w.Tile(0)->ResultText(), "Update OK!");
  // The counts are of finished updates, not of devices: one device that failed and then passed
  // stands in both.
  EXPECT_EQ(w.window->OkCountText(), "1");
  EXPECT_EQ(w.window->FailedCountText(), "1");
  const auto records = Records(w.rig.RecordPath());
  // Each attempt leaves its own record, in the order in which they ended; the retry does not
  // replace the failure.
  ASSERT_EQ(records.size(), 2U);
  EXPECT_FALSE(records[0]["ok"].toBool());
  EXPECT_TRUE(records[1]["ok"].toBool());
}

TEST(StationWindow, TheGridKeepsTheConfiguredOrder) {
  StationOptions options = NoAutoStart();
  // The order Z, A, M is neither that of the labels (A, M, Z) nor that of the ports (1-1, 1-2,
  // 1-9), so a grid sorted by either would fail. No device sits at 1-9, hence the EMPTY third
  // tile.
  options.configured = {{"Z", "1-2"}, {"A", "1-1"}, {"M", "1-9"}};
  WindowRig w(2, options);
  ASSERT_TRUE(w.TileSays(0, "READY") && w.TileSays(1, "READY") && w.TileSays(2, "EMPTY"));
  const auto tiles = w.window->Tiles();
  EXPECT_EQ(tiles[0]->Label(), "Z");
  EXPECT_EQ(tiles[1]->Label(), "A");
  EXPECT_EQ(tiles[2]->Label(), "M");
  // Checks the positions on screen as well as the list's order; strictly growing x puts the three
  // tiles side by side.
  EXPECT_LT(tiles[0]->x(), tiles[1]->x());
  EXPECT_LT(tiles[1]->x(), tiles[2]->x());
  EXPECT_FALSE(tiles[2]->ActionButton()->isVisible()) << "nothing to start on an empty slot";

  // The switch reaches the station.
  w.window->AutoStartSwitch()->setChecked(true);
  EXPECT_TRUE(w.rig.station->AutoStart());
}

TEST(StationWindow, ClosingWhileUpdatingAsksAndOnYesStopsAndRecordsTheInterruptedUpdate) {
  WindowRig w(1, NoAutoStart());
  ASSERT_TRUE(w.TileSays(0, "READY"));
  w.window->StartAllButton()->click();
  ASSERT_TRUE(WaitUntil([&] { return w.Tile(0)->StateText().startsWith("UPDATING"); }));

  QString question;
  AnswerNextQuestion(w.window.get(), QMessageBox::No, &question);
  // close() returns false when the window refuses its close event.
  EXPECT_FALSE(w.window->close()) << "\"Keep updating\" keeps the window";
  EXPECT_EQ(question, "1 device is being updated. Stop now?");
  EXPECT_FALSE(w.window->ShutDown());
  // Answering No must leave the running update untouched, not merely keep the window open.
  EXPECT_EQ(w.rig.station->Views()[0].state, SlotState::kUpdating);

  question.clear();
  AnswerNextQuestion(w.window.get(), QMessageBox::Yes, &question);
  EXPECT_TRUE(w.window->close());
  EXPECT_FALSE(question.isEmpty());
  EXPECT_TRUE(w.window->ShutDown());
  // The tile can still be read because close() only hides the window; the rig owns it until its
  // destructor.
  EXPECT_EQ(w.Tile(0)->StateText(), "FAILED");
  const auto records = Records(w.rig.RecordPath());
  ASSERT_EQ(records.size(), 1U);
  EXPECT_FALSE(records[0]["ok"].toBool());
  // "interrupted" tells an update that was stopped from one that failed by itself; both have "ok"
  // false.
  EXPECT_TRUE(records[0]["interrupted"].toBool());
}

TEST(StationWindow, ClosingWhileNothingUpdatesAsksNothing) {
  WindowRig w(1, NoAutoStart());
  ASSERT_TRUE(w.TileSays(0, "READY"));
  EXPECT_TRUE(w.window->close());
  EXPECT_TRUE(w.window->findChildren<QMessageBox*>().isEmpty());
  EXPECT_TRUE(w.window->ShutDown());
  // Records come from updates, so a session without one writes none.
  EXPECT_TRUE(ReadLines(w.rig.RecordPath()).empty());
}

// The command line's stop requests: the first lets the running update finish and then closes the
// window; the second stops at once.
TEST(StationWindow, StopRequestsEndItAsTheyEndTheCommandLine) {
  for (const int stops : {1, 2}) {
    SCOPED_TRACE(stops);
    // Declared before the rig, and so destroyed after it, because the window is given a pointer to
    // it.
    QueuedStationEvents events;
    WindowRig w(2, NoAutoStart(), &events);
    ASSERT_TRUE(w.TileSays(0, "READY"));
    w.rig.station->StartSlot(w.rig.PortOf(0));
    ASSERT_TRUE(WaitUntil([&] { return w.Tile(0)->StateText().startsWith("UPDATING"); }));
    // Two requests are made back to back, so the second does not wait for the window to react to
    // the first.
    for (int i = 0; i < stops; ++i) events.RequestStop();
    // Checked for a single request only: with two, the window may close before a poll sees the
    // "Stopping" text.
    if (stops == 1) {
      ASSERT_TRUE(WaitUntil([&] { return w.window->StatusText().startsWith("Stopping"); }));
      EXPECT_FALSE(w.window->StartAllButton()->isEnabled());
      EXPECT_FALSE(w.Tile(1)->ActionButton()->isEnabled()) << "no new starts";
    }
    // Nobody calls close() here; the window has to go by itself in both cases.
    ASSERT_TRUE(WaitUntil([&] { return !w.window->isVisible(); }));
    EXPECT_TRUE(w.window->ShutDown());
    const auto records = Records(w.rig.RecordPath());
    ASSERT_EQ(records.size(), 1U) << "the second device was never started";
    // One stop gives ok and not interrupted, two give the reverse.
    EXPECT_EQ(records[0]["ok"].toBool(), stops == 1);
    EXPECT_EQ(records[0]["interrupted"].toBool(), stops == 2);
  }
}

}  // namespace
}  // namespace torv::test
