// The station window over the station core on emulated devices (real time sped up 20 times): tiles
// follow their slots through whole updates and failures, the counts, Retry, a failed unit pulled
// out, the order of the grid, a record log that fails mid-run, full screen, and the ways the window
// ends (closing while slots update, the command line's stop requests). Tiles on their own, from
// views made by hand: their type follows their size and nothing they say is cut.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <array>
#include <csignal>
#include <map>
#include <set>

#include "app/station/station_cli.h"
#include "app/station/station_summary.h"
#include "image/embedded_image.h"
#include "image/image_tags.h"
#include "sim/fault_rules.h"
#include "station/slot_words.h"
#include "support/engine_bench.h"
#include "support/station_rig.h"
#include "tests/ui/state_readers.h"
#include "ui/station_window.h"
#include "ui_test_harness.h"
#include "update/messages.h"

namespace torv::test {
namespace {

std::vector<QJsonObject> Records(const std::string& path) {
  std::vector<QJsonObject> records;
  for (const std::string& line : ReadLines(path)) {
    records.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
  }
  return records;
}

QString Joined(const std::vector<std::string>& texts) {
  QStringList lines;
  for (const std::string& text : texts) lines << QString::fromStdString(text);
  return lines.join(QLatin1Char('\n'));
}

// The window over a rig's started station.
struct WindowRig {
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
  ~WindowRig() {
    window.reset();
    rig.station.reset();
  }
  StationTile* Tile(std::size_t index) {
    const auto tiles = window->Tiles();
    return index < tiles.size() ? tiles[index] : nullptr;
  }
  bool TileSays(std::size_t index, const QString& state) {
    return WaitUntil([&] { return Tile(index) != nullptr && Tile(index)->StateText() == state; });
  }

  StationRig rig;
  std::unique_ptr<StationWindow> window;
};

StationOptions NoAutoStart() {
  StationOptions options;
  options.autoStart = false;
  return options;
}

// Answers the next question box of `parent` with `button` once it is up; its text goes to `text`.
void AnswerNextQuestion(QWidget* parent, QMessageBox::StandardButton button, QString* text) {
  auto* poll = new QTimer(parent);
  QObject::connect(poll, &QTimer::timeout, parent, [=] {
    for (QMessageBox* box : parent->findChildren<QMessageBox*>()) {
      if (!box->isVisible()) continue;
      *text = box->text();
      poll->deleteLater();
      box->button(button)->click();
      return;
    }
  });
  poll->start(10);
}

// What of `tile` does not show whole: a part outside the tile, a line wider than its label, wrapped
// lines taller than their label, a button smaller than its text; empty when everything shows.
std::string CutParts(const StationTile& tile) {
  std::string cut;
  for (QWidget* part : tile.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!part->isVisibleTo(&tile)) continue;
    auto* label = qobject_cast<QLabel*>(part);
    auto* button = qobject_cast<QPushButton*>(part);
    const std::string name =
        label != nullptr ? "\"" + label->text().toStdString() + "\"" : part->metaObject()->className();
    const QSize has = part->size();
    const QSize needs = part->sizeHint();
    if (!tile.rect().contains(part->geometry())) cut += name + " is not all inside the tile; ";
    if (label != nullptr && label->wordWrap()) {
      if (label->minimumSizeHint().width() > has.width() || label->heightForWidth(has.width()) > has.height())
        cut += name + " has too little room for its lines; ";
    } else if ((label != nullptr || button != nullptr) &&
               (needs.width() > has.width() || needs.height() > has.height())) {
      cut += name + " is cut; ";
    }
  }
  return cut;
}

// A slot's view as the core would give it.
SlotView Viewed(SlotState state, std::vector<std::string> texts, std::string label = "A1") {
  SlotView view;
  view.label = std::move(label);
  view.port = "1-1.4";
  view.state = state;
  view.identity = "normal firmware";
  view.texts = std::move(texts);
  view.progress = 100;
  view.startedMs = 1000;
  view.endedMs = 3601000;  // an hour: the widest elapsed time a tile commonly shows
  ++(state == SlotState::kOk ? view.updatesOk : view.updatesFailed);
  view.lastOk = state == SlotState::kOk;
  return view;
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
  std::map<QString, QColor> colours{{"READY", w.Tile(0)->StateColour()}};
  std::vector<int> percents;
  std::vector<QColor> recordingColours;
  w.window->StartAllButton()->click();
  ASSERT_TRUE(WaitUntil([&] {
    StationTile* tile = w.Tile(0);
    const QString state = tile->StateText();
    if (state != seen.back()) seen.push_back(state);
    if (state.startsWith("UPDATING")) {
      percents.push_back(tile->Progress());
      colours["UPDATING"] = tile->StateColour();
    }
    // RECORDING (the record being written) is part of the update, in its colour; a busy machine
    // may show it between UPDATING and OK.
    if (state == "RECORDING") {
      recordingColours.push_back(tile->StateColour());
    } else {
      colours[state.section(' ', 0, 0)] = tile->StateColour();
    }
    return state == "OK" && w.Tile(1)->StateText() == "OK";
  }));
  ASSERT_GE(seen.size(), 3U);
  EXPECT_EQ(seen.front(), "READY");
  EXPECT_TRUE(seen[1].startsWith("UPDATING ")) << seen[1].toStdString();
  EXPECT_EQ(seen.back(), "OK");
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << "progress never goes back";
  EXPECT_GT(seen.size(), 3U) << "the percentage moves on while updating";

  StationTile* tile = w.Tile(0);
  EXPECT_EQ(tile->Progress(), 100);
  EXPECT_EQ(tile->ResultText(), QString::fromUtf8(msg::UPDATE_OK.data(), msg::UPDATE_OK.size()));
  EXPECT_TRUE(tile->ElapsedShown().startsWith("elapsed 0:")) << tile->ElapsedShown().toStdString();
  EXPECT_NE(tile->ElapsedShown(), "elapsed 0:00") << "an update takes seconds of station time";
  EXPECT_FALSE(tile->ActionButton()->isVisible()) << "an updated device is not offered again";
  EXPECT_EQ(w.window->OkCountText(), "2");
  EXPECT_EQ(w.window->FailedCountText(), "0");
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
  EXPECT_EQ(colours.size(), 4U);
  for (const QColor& colour : recordingColours) EXPECT_EQ(colour, colours["UPDATING"]);
  EXPECT_EQ(distinct.size(), colours.size()) << "each state has a colour of its own, besides its word";
}

// A failure shows the tool's very texts; Retry updates the device again.
TEST(StationWindow, AFailureShowsTheToolsTextsAndRetryUpdatesAgain) {
  const auto fault = [](sim::EmulatedDevice& device) {
    device.AddFaultRule(sim::AtCommand(2, sim::DropAnswer()));
  };
  EngineBench tool;
  tool.Start();
  fault(tool.device);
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
  EXPECT_EQ(w.window->OkCountText(), "1");
  EXPECT_EQ(w.window->FailedCountText(), "1");
  const auto records = Records(w.rig.RecordPath());
  ASSERT_EQ(records.size(), 2U);
  EXPECT_FALSE(records[0]["ok"].toBool());
  EXPECT_TRUE(records[1]["ok"].toBool());
}

// A unit that holds its image already is ALREADY CURRENT in a colour of its own and offers Write
// anyway, which writes it once; the verify switch puts VERIFY ONLY on every tile, and a unit then
// started is only read.
TEST(StationWindow, ACurrentUnitOffersWriteAnywayAndVerifyOnlyShowsOnEveryTile) {
  WorkingImage image{};
  PrepareImage(image, EmbeddedImage());
  WindowRig w(2, NoAutoStart(), nullptr, [&](StationRig& rig) {
    for (const auto& device : rig.devices)
      std::copy(image.begin(), image.begin() + static_cast<long>(IMAGE_SIZE), device->Mtp().Bytes().begin());
  });
  ASSERT_TRUE(w.TileSays(0, "READY"));
  w.Tile(0)->ActionButton()->click();
  ASSERT_TRUE(w.TileSays(0, "ALREADY CURRENT"));
  StationTile* tile = w.Tile(0);
  EXPECT_EQ(tile->StateColour(), QColor(SlotLookOf(SlotState::kCurrent).band));
  EXPECT_NE(tile->StateColour(), QColor(SlotLookOf(SlotState::kOk).band));
  EXPECT_EQ(w.window->OkCountText(), "0") << "not counted as an update";
  EXPECT_EQ(w.window->FailedCountText(), "0");
  ASSERT_TRUE(tile->ActionButton()->isVisible());
  ASSERT_EQ(tile->ActionButton()->text(), "Write anyway");
  EXPECT_EQ(w.rig.devices[0]->Mtp().EraseCount(0), 0U);

  tile->ActionButton()->click();
  ASSERT_TRUE(w.TileSays(0, "OK"));
  EXPECT_EQ(w.rig.devices[0]->Mtp().EraseCount(0), 2U) << "written once, as an update writes";
  EXPECT_FALSE(w.Tile(0)->ActionButton()->isVisible()) << "written: not offered again";

  w.window->VerifySwitch()->setChecked(true);
  ASSERT_TRUE(WaitUntil([&] {
    return w.Tile(0)->ModeLabel()->isVisible() && w.Tile(1)->ModeLabel()->isVisible() &&
           w.Tile(1)->ModeLabel()->text() == "VERIFY ONLY";
  }));
  w.Tile(1)->ActionButton()->click();
  ASSERT_TRUE(w.TileSays(1, "ALREADY CURRENT"));
  EXPECT_FALSE(w.Tile(1)->ActionButton()->isVisible()) << "a verification offers no write";
  EXPECT_EQ(w.rig.devices[1]->PrepareForWriteCount(), 0U);

  const auto records = Records(w.rig.RecordPath());
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0]["outcome"].toString(), "current");
  EXPECT_EQ(records[1]["outcome"].toString(), "ok");
  EXPECT_TRUE(records[1]["forced"].toBool());
  EXPECT_EQ(records[2]["kind"].toString(), "verify");
  EXPECT_EQ(records[2]["outcome"].toString(), "current");
}

// A failed unit keeps its failure in sight when it is pulled out, until the next unit arrives.
TEST(StationWindow, AFailedUnitPulledOutStaysFailedUntilTheNextArrives) {
  WindowRig w(1, NoAutoStart(), nullptr,
              [](StationRig& rig) { rig.devices[0]->AddFaultRule(sim::AtCommand(2, sim::DropAnswer())); });
  ASSERT_TRUE(w.TileSays(0, "READY"));
  EXPECT_EQ(w.Tile(0)->AdviceText(), "Press Start to update it.");
  w.Tile(0)->ActionButton()->click();
  ASSERT_TRUE(w.TileSays(0, "FAILED"));
  const QString texts = w.Tile(0)->ResultText();
  ASSERT_FALSE(texts.isEmpty());
  EXPECT_EQ(w.Tile(0)->AdviceText(), "Press Retry, or unplug, plug in again and press Start.");

  w.rig.platform.Unplug(0);
  ASSERT_TRUE(WaitUntil([&] { return w.Tile(0)->DeviceText() == "unplugged"; }));
  StationTile* tile = w.Tile(0);
  EXPECT_EQ(tile->StateText(), "FAILED");
  EXPECT_EQ(tile->StateColour(), QColor("#c62828"));
  EXPECT_EQ(tile->ResultText(), texts);
  EXPECT_EQ(tile->AdviceText(), "Plug it in again and press Start to retry, or set it aside.");
  EXPECT_FALSE(tile->ActionButton()->isVisible()) << "no unit to retry on";
  EXPECT_TRUE(tile->DeviceGone());
  w.window->AutoStartSwitch()->setChecked(true);  // the words follow the switch
  ASSERT_TRUE(WaitUntil([&] { return tile->AdviceText() == "Plug it in again to retry, or set it aside."; }));
  w.window->AutoStartSwitch()->setChecked(false);

  w.rig.platform.Plug(0);  // the next unit (here: the same one again)
  ASSERT_TRUE(w.TileSays(0, "READY"));
  EXPECT_EQ(tile->ResultText(), "") << "the texts were the last unit's";
  EXPECT_EQ(tile->DeviceText(), "normal firmware");
  EXPECT_FALSE(tile->DeviceGone());
  EXPECT_EQ(tile->ActionButton()->text(), "Start");
}

TEST(StationWindow, TheGridKeepsTheConfiguredOrder) {
  StationOptions options = NoAutoStart();
  options.configured = {{"Z", "1-2"}, {"A", "1-1"}, {"M", "1-9"}};
  WindowRig w(2, options);
  ASSERT_TRUE(w.TileSays(0, "READY") && w.TileSays(1, "READY") && w.TileSays(2, "EMPTY"));
  const auto tiles = w.window->Tiles();
  EXPECT_EQ(tiles[0]->Label(), "Z");
  EXPECT_EQ(tiles[1]->Label(), "A");
  EXPECT_EQ(tiles[2]->Label(), "M");
  EXPECT_LT(tiles[0]->x(), tiles[1]->x());
  EXPECT_LT(tiles[1]->x(), tiles[2]->x());
  EXPECT_FALSE(tiles[2]->ActionButton()->isVisible()) << "nothing to start on an empty slot";

  // The switch reaches the station.
  w.window->AutoStartSwitch()->setChecked(true);
  EXPECT_TRUE(w.rig.station->AutoStart());
}

// Files this process writes may not grow past their size now (writes past it fail with EFBIG), until
// the guard goes: a record log that fails mid-run, as on a full disk.
class FileSizeFreeze {
 public:
  explicit FileSizeFreeze(rlim_t size) {
    getrlimit(RLIMIT_FSIZE, &m_before);
    m_signal = std::signal(SIGXFSZ, SIG_IGN);  // the default would end the process
    rlimit frozen = m_before;
    frozen.rlim_cur = size;
    m_set = setrlimit(RLIMIT_FSIZE, &frozen) == 0;
  }
  ~FileSizeFreeze() {
    setrlimit(RLIMIT_FSIZE, &m_before);
    std::signal(SIGXFSZ, m_signal);
  }
  FileSizeFreeze(const FileSizeFreeze&) = delete;
  FileSizeFreeze& operator=(const FileSizeFreeze&) = delete;
  bool Set() const { return m_set; }

 private:
  rlimit m_before{};
  void (*m_signal)(int) = SIG_DFL;
  bool m_set = false;
};

TEST(StationWindow, ARecordLogThatFailsMidRunIsSaidPlainlyAcrossTheTop) {
  WindowRig w(2, NoAutoStart());
  ASSERT_TRUE(w.TileSays(0, "READY") && w.TileSays(1, "READY"));
  EXPECT_EQ(w.window->RecordAlarmText(), "");
  const QWidget* alarm = w.window->findChild<QWidget*>("recordAlarm");
  ASSERT_NE(alarm, nullptr);
  EXPECT_FALSE(alarm->isVisible());
  w.Tile(0)->ActionButton()->click();
  // The record's room is taken when the update starts; the log fails after that, while it runs.
  ASSERT_TRUE(WaitUntil([&] { return w.Tile(0)->StateText().startsWith("UPDATING"); }));
  {
    FileSizeFreeze freeze(0);
    ASSERT_TRUE(freeze.Set());
    ASSERT_TRUE(w.TileSays(0, "FAILED")) << "a unit without its record is not a good unit";
    ASSERT_TRUE(WaitUntil([&] { return !w.window->RecordAlarmText().isEmpty(); }));
  }
  const QString text = w.window->RecordAlarmText();
  EXPECT_TRUE(text.startsWith("UPDATE RECORDS CANNOT BE WRITTEN: no new update will start.\n"))
      << text.toStdString();
  EXPECT_TRUE(text.contains("File too large")) << "the reason, as the system gives it";
  EXPECT_TRUE(text.contains("start the station again")) << "what to do";
  EXPECT_TRUE(alarm->isVisible());
  EXPECT_LT(alarm->y(), w.Tile(0)->mapTo(w.window.get(), QPoint(0, 0)).y()) << "above the tiles";
  EXPECT_TRUE(w.Tile(0)->AdviceText().endsWith("NOT RECORDED: see the message at the top of the window."));
  EXPECT_FALSE(w.window->StartAllButton()->isEnabled());
  EXPECT_FALSE(w.Tile(1)->ActionButton()->isEnabled()) << "the second unit may not start";
  EXPECT_EQ(w.Tile(1)->StateText(), "READY");
  EXPECT_TRUE(ReadLines(w.rig.RecordPath()).empty());
}

TEST(StationWindow, PresentFillsTheScreenWhenAskedAndF11AndEscapeLeaveIt) {
  WindowRig w(1, NoAutoStart());
  ASSERT_TRUE(w.TileSays(0, "READY"));
  for (const bool fullscreen : {false, true}) {
    SCOPED_TRACE(fullscreen);
    auto window = std::make_unique<StationWindow>(*w.rig.station, w.rig.clock, nullptr,
                                                  StationWindowOptions{"Station test", "", "", fullscreen});
    window->Present();
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible() && window->isFullScreen() == fullscreen; }));
    if (fullscreen) {
      EXPECT_TRUE(WaitUntil([&] { return window->geometry() == window->screen()->geometry(); }));
    } else {
      EXPECT_EQ(window->size(), window->sizeHint());
    }
    const auto press = [&](Qt::Key key) {
      QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
      QApplication::sendEvent(window.get(), &event);
    };
    press(Qt::Key_F11);
    EXPECT_TRUE(WaitUntil([&] { return window->isFullScreen() != fullscreen; }));
    press(window->isFullScreen() ? Qt::Key_Escape : Qt::Key_F11);
    EXPECT_TRUE(WaitUntil([&] { return window->isFullScreen() == fullscreen; }));
    press(Qt::Key_Escape);
    EXPECT_TRUE(WaitUntil([&] { return !window->isFullScreen(); }));
  }
}

// A tile's type follows its room: larger tiles, larger type, and at every size and in every state
// all it says shows whole (the type shrinks, down to a floor, where a tile has much to say).
TEST(StationTile, TypeGrowsWithTheTileAndNothingIsCut) {
  struct Case {
    const char* name;
    SlotView view;
  };
  std::vector<Case> cases;
  SlotView failed = Viewed(SlotState::kFailed, {"Fail to write!!", "Update failed!  Try Again!.."});
  failed.serial = std::string(40, 'W');  // shown cut to its bound; the widest letter
  failed.recordError = "cannot write to /var/lib/updates.jsonl: No space left on device";
  cases.push_back({"failed, with all it may say", failed});
  SlotView gone = failed;
  gone.state = SlotState::kEmpty;
  cases.push_back({"failed and unplugged", gone});
  cases.push_back({"busy, with the longest label", Viewed(SlotState::kBusy, {}, std::string(32, 'M'))});
  cases.push_back({"updating", Viewed(SlotState::kUpdating, {"Device Can't be Written!!"})});
  cases.push_back({"empty, OK last", Viewed(SlotState::kEmpty, {"Update OK!"})});
  cases.back().view.lastOk = true;

  const std::vector<QSize> growing{{250, 240}, {500, 480}, {1000, 960}};
  const std::vector<QSize> odd{{1000, 240}, {250, 900}, {260, 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget host;
    host.resize(1100, 1000);
    auto* tile = new StationTile(c.view, &host);
    tile->Show(c.view, 5000, TileSituation{false});
    host.show();
    std::vector<std::array<int, 3>> types;
    for (const auto& sizes : {growing, odd}) {
      for (const QSize size : sizes) {
        tile->setGeometry(QRect(QPoint(0, 0), size));
        WaitUntil([] { return false; }, 30);  // let the layout place what the fitting chose
        EXPECT_EQ(CutParts(*tile), "") << size.width() << "x" << size.height();
        types.push_back({tile->LabelTypeSize(), tile->StateTypeSize(), tile->TextTypeSize()});
      }
    }
    for (std::size_t i = 1; i < growing.size(); ++i) {
      EXPECT_GT(types[i][1], types[i - 1][1]) << "the state band at " << growing[i].width();
      EXPECT_GE(types[i][2], types[i - 1][2]) << "the texts at " << growing[i].width();
      if (c.view.label.size() < 10) {
        EXPECT_GT(types[i][0], types[i - 1][0]) << "the label at " << growing[i].width();
      }
    }
    EXPECT_GE(types[2][2], 2 * types[0][2]) << "four times the room: at least twice the type";
    EXPECT_EQ(tile->SerialText().isEmpty(), c.view.serial.empty());
  }
}

// The window's tiles take the room the window has.
TEST(StationWindow, ALargerWindowHasLargerTiles) {
  WindowRig w(2, NoAutoStart());
  ASSERT_TRUE(w.TileSays(0, "READY") && w.TileSays(1, "READY"));
  std::vector<int> types;
  const QSize hint = w.window->sizeHint();
  for (const QSize size : {hint, hint * 1.5, hint * 2.5}) {
    w.window->resize(size);
    ASSERT_TRUE(WaitUntil([&] { return w.window->size() == size; })) << size.width();
    WaitUntil([] { return false; }, 50);
    for (StationTile* tile : w.window->Tiles()) EXPECT_EQ(CutParts(*tile), "") << size.width();
    EXPECT_GT(w.Tile(0)->height(), size.height() / 2) << "the tiles fill the height";
    types.push_back(w.Tile(0)->StateTypeSize());
  }
  EXPECT_LT(types[0], types[1]);
  EXPECT_LT(types[1], types[2]);
}

TEST(StationWindow, ClosingWhileUpdatingAsksAndOnYesStopsAndRecordsTheInterruptedUpdate) {
  WindowRig w(1, NoAutoStart());
  ASSERT_TRUE(w.TileSays(0, "READY"));
  w.window->StartAllButton()->click();
  ASSERT_TRUE(WaitUntil([&] { return w.Tile(0)->StateText().startsWith("UPDATING"); }));

  QString question;
  AnswerNextQuestion(w.window.get(), QMessageBox::No, &question);
  EXPECT_FALSE(w.window->close()) << "\"Keep updating\" keeps the window";
  EXPECT_EQ(question, "1 device is being updated. Stop now?");
  EXPECT_FALSE(w.window->ShutDown());
  EXPECT_EQ(w.rig.station->Views()[0].state, SlotState::kUpdating);

  question.clear();
  AnswerNextQuestion(w.window.get(), QMessageBox::Yes, &question);
  EXPECT_TRUE(w.window->close());
  EXPECT_FALSE(question.isEmpty());
  EXPECT_TRUE(w.window->ShutDown());
  EXPECT_EQ(w.Tile(0)->StateText(), "FAILED");
  const auto records = Records(w.rig.RecordPath());
  ASSERT_EQ(records.size(), 1U);
  EXPECT_FALSE(records[0]["ok"].toBool());
  EXPECT_TRUE(records[0]["interrupted"].toBool());
}

TEST(StationWindow, ClosingWhileNothingUpdatesAsksNothing) {
  WindowRig w(1, NoAutoStart());
  ASSERT_TRUE(w.TileSays(0, "READY"));
  EXPECT_TRUE(w.window->close());
  EXPECT_TRUE(w.window->findChildren<QMessageBox*>().isEmpty());
  EXPECT_TRUE(w.window->ShutDown());
  EXPECT_TRUE(ReadLines(w.rig.RecordPath()).empty());
}

// The command line's stop requests: the first lets the running update finish and then closes the
// window; the second stops at once.
TEST(StationWindow, StopRequestsEndItAsTheyEndTheCommandLine) {
  for (const int stops : {1, 2}) {
    SCOPED_TRACE(stops);
    QueuedStationEvents events;
    WindowRig w(2, NoAutoStart(), &events);
    ASSERT_TRUE(w.TileSays(0, "READY"));
    w.rig.station->StartSlot(w.rig.PortOf(0));
    ASSERT_TRUE(WaitUntil([&] { return w.Tile(0)->StateText().startsWith("UPDATING"); }));
    for (int i = 0; i < stops; ++i) events.RequestStop();
    if (stops == 1) {
      ASSERT_TRUE(WaitUntil([&] { return w.window->StatusText().startsWith("Stopping"); }));
      EXPECT_FALSE(w.window->StartAllButton()->isEnabled());
      EXPECT_FALSE(w.Tile(1)->ActionButton()->isEnabled()) << "no new starts";
    }
    ASSERT_TRUE(WaitUntil([&] { return !w.window->isVisible(); }));
    EXPECT_TRUE(w.window->ShutDown());
    const auto records = Records(w.rig.RecordPath());
    ASSERT_EQ(records.size(), 1U) << "the second device was never started";
    EXPECT_EQ(records[0]["ok"].toBool(), stops == 1);
    EXPECT_EQ(records[0]["interrupted"].toBool(), stops == 2);
  }
}

// One published state, read by every view at once: the window, the page's summary, /metrics and the
// service's status line show the same figures, none worked out by the view itself.
TEST(StationWindow, EveryViewShowsTheFiguresOfOneState) {
  StationRig rig(0);
  Station& station = rig.MakeStation();
  StationWindow window(station, rig.clock, nullptr,
                       StationWindowOptions{"Station", "", rig.RecordPath(), false});

  StationState state;
  state.nowMs = 5000000;
  state.views = {Viewed(SlotState::kOk, {"Update OK!"}, "A1"),
                 Viewed(SlotState::kFailed, {"Fail to write!!"}, "A2"),
                 Viewed(SlotState::kUpdating, {}, "A3")};
  state.views[0].updatesOk = 3;
  state.views[1].updatesOk = 1;
  state.views[1].updatesFailed = 2;
  state.views[2].updatesFailed = 0;
  // Deliberately not the sums of the slots' counts: a view that added them up itself would show so.
  state.updatesOk = 17;
  state.updatesFailed = 5;
  state.updating = 1;
  state.byState[SlotStateIndex(SlotState::kOk)] = 1;
  state.byState[SlotStateIndex(SlotState::kFailed)] = 1;
  state.byState[SlotStateIndex(SlotState::kUpdating)] = 1;
  state.perHour = 42;
  state.perHourBasis = "7 in the last 10 min";
  state.durationsOk.Observe(16.5);
  state.forwarding = ForwarderState{};
  state.forwarding->linesWaiting = 9;
  state.forwarding->lastError = "the database cannot be reached";

  state.outputs.hooks = HookState{};
  state.outputs.hooks->failures = 2;
  state.outputs.hooks->lastError = "hook label: exit status 2";
  window.Show(state);
  EXPECT_EQ(window.OkCountText().toStdString(), "17");
  EXPECT_EQ(window.FailedCountText().toStdString(), "5");
  EXPECT_EQ(window.PerHourText().toStdString(), "42 7 in the last 10 min");
  EXPECT_NE(window.StatusText().toStdString().find("9 waiting for the database"), std::string::npos)
      << window.StatusText().toStdString();
  EXPECT_NE(window.StatusText().toStdString().find("hook label: exit status 2"), std::string::npos)
      << window.StatusText().toStdString();

  const StateReadings readings = ReadingsOf(state);
  for (const char* figure :
       {"\"updatesOk\":17", "\"updatesFailed\":5", "\"perHour\":42", "\"recordsWaiting\":9"})
    EXPECT_NE(readings.summaryJson.find(figure), std::string::npos)
        << figure << " in " << readings.summaryJson;
  for (const char* line :
       {"torv_station_records_waiting 9", "torv_station_slots{state=\"updating\"} 1",
        "torv_station_update_duration_seconds_count{result=\"ok\"} 1", "torv_station_hook_failures_total 2"})
    EXPECT_NE(readings.metrics.find(line), std::string::npos) << line << " in " << readings.metrics;

  // Packages, unsigned ones trusted: the window says so, on a red line.
  state.packagesUsed = true;
  state.trustUnsigned = true;
  state.packages = {PackageInUse{"lineA", "1.2", "ab", "", "lineA.tpkg"}};
  state.updatesRefused = 2;
  window.Show(state);
  EXPECT_NE(window.StatusText().toStdString().find("UNSIGNED PACKAGES ARE TRUSTED"), std::string::npos)
      << window.StatusText().toStdString();
  EXPECT_NE(window.StatusText().toStdString().find("firmware packages: lineA 1.2 (unsigned); 2 units refused"),
            std::string::npos)
      << window.StatusText().toStdString();

  const std::string status = StationStatusText(state);
  EXPECT_EQ(status.rfind("3 slots, 17 OK, 5 failed, 1 updating, 9 records waiting for the database", 0), 0U)
      << status;
  EXPECT_NE(readings.summaryJson.find("\"outputs\":\"hooks:"), std::string::npos) << readings.summaryJson;
  EXPECT_NE(status.find("hook"), std::string::npos) << status;
}

}  // namespace
}  // namespace torv::test
