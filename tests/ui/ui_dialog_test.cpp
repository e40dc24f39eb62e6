// The main dialog on the offscreen platform, driven through its widgets, on the device emulator.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <atomic>
#include <unistd.h>

#include <cstdio>

#include "torv/identifiers.h"
#include "ui/dialog_template.h"
#include "ui/udev_device_watcher.h"
#include "ui_test_harness.h"
#include "update/messages.h"

namespace torv::test {
namespace {

// Pads to four upper-case digits, so 0xC5 gives "00C5". The buffer holds seven digits and the
// terminator, more than the 16-bit ids passed here need.
std::string Hex4(unsigned value) {
  char text[8] = {};
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

// Tries the widget kinds in turn. Check boxes and radio buttons are QAbstractButtons, so one cast
// covers the buttons. Anything else, such as the progress bar, gives an empty string, which is
// what its row in the table expects.
QString TextOf(QWidget* control) {
  if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
  if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->text();
  return {};
}

TEST(DialogInit, ControlsAfterInitialisationMatchTheTable) {
  DialogRig rig;
  // isVisible is true only if the window itself is shown, so the visibility column means nothing
  // before this call.
  rig.dialog->show();
  ASSERT_TRUE(rig.dialog->Initialised());

  struct Expected {
    int id;
    bool visible;
    std::string text;
  };
  // Rows marked false are hidden but must still exist and carry their text; a test further down
  // selects the hidden I2C button.
  const std::vector<Expected> table{
      {IDC_EXIT, true, "Exit"},
      {IDC_FILE_LABEL, false, "File Name"},
      {IDC_FILE_NAME, false, ""},
      {IDC_BROWSE, false, "..."},
      {IDC_UPDATE, true, "Update"},
      {IDC_PROGRESS, true, ""},
      {IDC_VENDOR_LABEL, false, "Vendor ID"},
      {IDC_VENDOR_ID, false, Hex4(PRODUCT_VID)},
      {IDC_PRODUCT_LABEL, false, "Product ID"},
      {IDC_PRODUCT_ID, false, Hex4(PRODUCT_PID)},
      {IDC_UNUSED_TEXT, false, "00"},
      {IDC_CUSTOMER_ID, false, "00C5"},
      {IDC_EEPROM_WP, false, " EEPROM WP"},
      {IDC_STATUS_MARK, true, ""},
      {IDC_ERASE, false, "Erase EEPROM"},
      {IDC_EVB, false, "Use EVB VID (0x" + Hex4(CHIP_VID) + ") and PID (0x0001, High Speed), PID (0x0002, Full Speed)"},
      {IDC_I2C, false, " I2C"},
      {IDC_MTP, false, " MTP"},
      {IDC_SPI, false, " SPI"},
  };
  for (const Expected& row : table) {
    SCOPED_TRACE(row.id);
    QWidget* control = rig.dialog->Control(row.id);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->isVisible(), row.visible);
    EXPECT_EQ(TextOf(control).toStdString(), row.text);
  }
  // Only Exit, Update, the progress bar and the status mark are on screen.
  int visible = 0;
  // Counts what is on screen apart from the table, so a visible child that the table does not list
  // is found too. Direct children only: widgets that Qt nests inside a control do not count.
  for (QWidget* child : rig.dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    visible += child->isVisible() ? 1 : 0;
  }
  EXPECT_EQ(visible, 4);

  EXPECT_EQ(rig.dialog->windowTitle().toStdString(), "Rig Title");
  EXPECT_TRUE(rig.Get<QPushButton>(IDC_EXIT)->isDefault());
  // focusWidget names the child that has or would get the focus, so the check does not depend on
  // the window being active on the offscreen platform.
  EXPECT_EQ(rig.dialog->focusWidget(), rig.dialog->Control(IDC_EXIT));
  EXPECT_FALSE(rig.dialog->windowIcon().isNull());
  auto* progress = rig.Get<QProgressBar>(IDC_PROGRESS);
  EXPECT_EQ(progress->minimum(), 0);
  EXPECT_EQ(progress->maximum(), 100);
  EXPECT_EQ(progress->value(), 0);
  EXPECT_TRUE(rig.Get<QCheckBox>(IDC_EEPROM_WP)->isChecked());
  EXPECT_FALSE(rig.Get<QCheckBox>(IDC_EVB)->isChecked());
  EXPECT_FALSE(rig.Get<QRadioButton>(IDC_I2C)->isChecked());
  EXPECT_TRUE(rig.Get<QRadioButton>(IDC_MTP)->isChecked());
  EXPECT_FALSE(rig.Get<QRadioButton>(IDC_SPI)->isChecked());
  EXPECT_TRUE(rig.dialog->NotificationsRegistered());
  EXPECT_TRUE(rig.dialog->Engine().m_running.Load());
}

TEST(DialogInit, PlacesEveryControlInDialogUnitsAndTabsInTemplateOrder) {
  DialogRig rig;
  rig.dialog->show();
  const QFontMetrics metrics(rig.dialog->font());
  // Average character width: the 52 letters are measured, divided by 26, then halved with rounding
  // up. 364 pixels give 364 / 26 = 14 and (14 + 1) / 2 = 7; 338 pixels give 13 and (13 + 1) / 2 =
  // 7, for an average of 6.5. The dialog has to arrive at the same units, or the exact geometry
  // checks fail.
  const DialogBaseUnits base{
      (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2,
      metrics.height()};
  const PixelRect client = DialogUnitsToPixels(0, 0, TEMPLATE_WIDTH_DLU, TEMPLATE_HEIGHT_DLU, base);
  EXPECT_EQ(rig.dialog->width(), client.width);
  EXPECT_EQ(rig.dialog->height(), client.height);

  std::vector<QWidget*> tabStops;
  for (const ControlTemplate& entry : DialogTemplate102()) {
    if (entry.id == IDC_NONE) continue;
    SCOPED_TRACE(entry.id);
    QWidget* control = rig.dialog->Control(entry.id);
    const PixelRect expected = DialogUnitsToPixels(entry.x, entry.y, entry.width, entry.height, base);
    EXPECT_EQ(control->geometry(), QRect(expected.x, expected.y, expected.width, expected.height));
    if (entry.tabStop) tabStops.push_back(control);
  }
  // Following the focus chain from Exit meets the tab stops in template order.
  std::vector<QWidget*> chain;
  QWidget* at = rig.dialog->Control(IDC_EXIT);
  // The focus chain is a ring that also holds widgets which are not tab stops; these are skipped.
  // Since the walk moves on only after the check, Exit must be the first tab stop. The limit of 64
  // steps ends the walk if one of the stops is not in the ring, and the comparison then fails.
  for (std::size_t i = 0; i < 64 && chain.size() < tabStops.size(); ++i, at = at->nextInFocusChain()) {
    if (std::find(tabStops.begin(), tabStops.end(), at) != tabStops.end()) chain.push_back(at);
  }
  EXPECT_EQ(chain, tabStops);
}

TEST(DialogInit, CustomerIdTextBecomesTheExpectedCustomerId) {
  // The text is read as hexadecimal: "00AB" is 171. The label keeps the four characters as given,
  // and the engine gets the number. Zero and 0xFFFF are the ends of the 16-bit range.
  const std::vector<std::pair<std::string, std::uint16_t>> cases{{"00AB", 0x00AB}, {"0000", 0}, {"FFFF", 0xFFFF}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    RigOptions options;
    options.customerIdText = text;
    DialogRig rig(options);
    rig.dialog->show();
    EXPECT_EQ(rig.Get<QLabel>(IDC_CUSTOMER_ID)->text().toStdString(), text);
    EXPECT_EQ(rig.dialog->Engine().m_expectedCustomerId, expected);
  }
}

TEST(DialogDeviceChange, OnlyArrivalOrRemovalOfADeviceInterfaceProbes) {
  DialogRig rig;
  rig.dialog->show();
  // Left at its default type, which the rows below treat as a device interface; only the volume
  // header sets another type.
  DeviceBroadcastHeader interfaceHeader;
  DeviceBroadcastHeader volumeHeader;
  volumeHeader.deviceType = 2;
  struct Case {
    const char* name;
    unsigned code;
    const DeviceBroadcastHeader* header;
    bool probes;
  };
  // A probe needs both the right code and the right header. The last row has an accepted code but
  // a null header, which must be ignored and not be read through.
  const std::vector<Case> cases{
      {"arrival", DBT_DEVICEARRIVAL, &interfaceHeader, true},
      {"removal", DBT_DEVICEREMOVECOMPLETE, &interfaceHeader, true},
      {"query remove", 0x8001, &interfaceHeader, false},
      {"remove pending", 0x8003, &interfaceHeader, false},
      {"devnodes changed, no header", 0x0007, nullptr, false},
      {"arrival of a volume", DBT_DEVICEARRIVAL, &volumeHeader, false},
      {"removal of a volume", DBT_DEVICEREMOVECOMPLETE, &volumeHeader, false},
      {"arrival without a header", DBT_DEVICEARRIVAL, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned before = rig.platform.EnumerationsBegun();
    EXPECT_EQ(rig.dialog->OnDeviceChange(c.code, c.header), 0);
    // Only asks whether the count grew, so a probe may begin more than one enumeration.
    // OnDeviceChange returns 0 in either case.
    EXPECT_EQ(rig.platform.EnumerationsBegun() > before, c.probes);
  }
}

TEST(DialogDeviceChange, EmulatedPlugOfAnUpdateModeDeviceIsSeenByTheProbe) {
  RigOptions options;
  options.withDevice = false;
  DialogRig rig(options);
  rig.dialog->show();
  EXPECT_FALSE(rig.dialog->Engine().m_updateModePresent.Load());
  sim::DeviceOptions updateMode;
  updateMode.identity = sim::Identity::kUpdateModeA;
  // Declared after the rig, so it would be destroyed first, while the dialog still exists. That is
  // why the dialog is reset by hand at the end.
  sim::EmulatedDevice device(updateMode);
  const auto slot = rig.platform.AttachDevice(device);  // the callback posts; the dialog probes
  // The plug reaches the dialog as a posted call, so the flag changes only after events have been
  // served; hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return rig.dialog->Engine().m_updateModePresent.Load(); }, 5000));
  rig.platform.Unplug(slot);
  EXPECT_TRUE(WaitUntil([&] { return !rig.dialog->Engine().m_updateModePresent.Load(); }, 5000));
  rig.dialog.reset();  // before the device goes
}

TEST(DialogDeviceChange, UdevWatcherListensToUdevdOnlyWhenItRuns) {
  UdevDeviceWatcher watcher;
  if (!watcher.Start()) GTEST_SKIP() << "no netlink uevent socket in this environment";
  // Without udevd nothing would ever come on its source: the kernel's events are taken instead.
  const bool udevdRuns = access("/run/udev/control", F_OK) == 0;
  EXPECT_EQ(watcher.Source(), udevdRuns ? "udev" : "kernel");
  watcher.Stop();
  // A second stop in a row must do no harm, and the source name stays empty.
  watcher.Stop();
  EXPECT_EQ(watcher.Source(), "");
  EXPECT_TRUE(watcher.Start());  // and again after a stop
}

TEST(DialogUpdate, WholeMtpUpdateFromTheClickToUpdateOk) {
  DialogRig rig;  // normal firmware; restarts into update mode A
  rig.dialog->show();
  auto* update = rig.Get<QPushButton>(IDC_UPDATE);
  QTest::mouseClick(update, Qt::LeftButton);
  // Both conditions are needed: the box is recorded before the worker has finished, and the Update
  // button is enabled again only after it.
  ASSERT_TRUE(WaitUntil([&] { return rig.log->Saw(std::string(msg::UPDATE_OK)) && update->isEnabled(); }, 60000));

  const std::vector<SeenBox> expected{{QApplication::applicationName().toStdString(), std::string(msg::UPDATE_OK), "",
                                       QMessageBox::NoIcon, true, 1}};
  EXPECT_EQ(rig.log->boxes, expected);
  EXPECT_EQ(rig.Get<QProgressBar>(IDC_PROGRESS)->value(), 100);
  EXPECT_EQ(rig.Get<QLabel>(IDC_STATUS_MARK)->text().toStdString(), " ");
  // Copied now, because the engine goes away when the dialog is reset.
  const WorkingImage image = rig.dialog->Engine().m_image;
  rig.dialog.reset();  // joins the worker before the device is looked at
  EXPECT_EQ(rig.device.PrepareForWriteCount(), 2U);
  EXPECT_EQ(rig.device.RestartCount(), 1U);
  EXPECT_EQ(rig.device.CurrentIdentity(), sim::Identity::kUpdateModeA);
  // The device's memory has to begin with the image. Only the first IMAGE_SIZE bytes of the
  // working image are compared.
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + IMAGE_SIZE, rig.device.Mtp().Bytes().begin()));
}

TEST(DialogUpdate, NoDeviceShowsNotFoundThenUpdateFailed) {
  RigOptions options;
  options.withDevice = false;
  DialogRig rig(options);
  rig.dialog->show();
  auto* update = rig.Get<QPushButton>(IDC_UPDATE);
  QTest::mouseClick(update, Qt::LeftButton);  // returns once both boxes have been answered

  const std::string appName = QApplication::applicationName().toStdString();
  const std::vector<SeenBox> expected{
      {std::string(msg::CAPTION_WRITE_EEPROM_1), std::string(msg::DEVICE_NOT_FOUND),
       std::string(msg::CAPTION_WRITE_EEPROM_1), QMessageBox::Critical, true, 1},
      {appName, std::string(msg::CHIP_ID_UNREAD), "", QMessageBox::NoIcon, true, 1},
  };
  EXPECT_EQ(rig.log->boxes, expected);
  // Pins the literal wording, with its double space and trailing dots, as the box comparison above
  // only uses the constant and would follow a change to it.
  EXPECT_EQ(std::string(msg::CHIP_ID_UNREAD), "Update failed!  Try Again!..--");
  EXPECT_TRUE(update->isEnabled());
  EXPECT_EQ(rig.Get<QProgressBar>(IDC_PROGRESS)->value(), 0);
}

// --- closing -------------------------------------------------------------------------------------

TEST(DialogClose, EveryWayOutRunsTheShutdownQuickly) {
  struct Case {
    const char* name;
    std::function<void(CTorvWriteEepromMPDlg&)> close;
    int result;
  };
  const std::vector<Case> cases{
      {"Exit clicked", [](CTorvWriteEepromMPDlg& d) { QTest::mouseClick(d.Control(IDC_EXIT), Qt::LeftButton); },
       QDialog::Accepted},
      {"Enter on the focused default button",
       [](CTorvWriteEepromMPDlg& d) { QTest::keyClick(d.focusWidget(), Qt::Key_Return); }, QDialog::Accepted},
      {"Escape", [](CTorvWriteEepromMPDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, QDialog::Rejected},
      {"window-manager close", [](CTorvWriteEepromMPDlg& d) { d.close(); }, QDialog::Rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialogRig rig;
    rig.dialog->show();
    // -1 is neither Rejected (0) nor Accepted (1), so it means the signal has not come.
    int finished = -1;
    QObject::connect(rig.dialog.get(), &QDialog::finished, [&finished](int result) { finished = result; });
    const auto start = std::chrono::steady_clock::now();
    c.close(*rig.dialog);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Checked without waiting: on an idle dialog the whole shutdown has to be over when the close
    // call returns.
    EXPECT_EQ(finished, c.result);
    EXPECT_FALSE(rig.dialog->isVisible());
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    EXPECT_FALSE(rig.dialog->Engine().m_running.Load());
    EXPECT_TRUE(rig.dialog->Engine().m_workerStopped.Load());
    EXPECT_FALSE(rig.dialog->NotificationsRegistered());
    EXPECT_FALSE(rig.dialog->Engine().m_link.connected);
  }
}

TEST(DialogClose, ClosingWhileTheWorkerShowsItsBoxNeitherHangsNorCrashes) {
  DialogRig rig;
  rig.dialog->show();
  // Becomes null by itself when the box is destroyed, so the test can ask about a box it does not
  // own.
  QPointer<QMessageBox> workerBox;
  std::chrono::steady_clock::duration elapsed{};
  bool closedInside = false;
  // The worker's "Update OK!" box is open and the worker waits for it: close the dialog now.
  rig.log->onBox = [&](QMessageBox* box) {
    workerBox = box;
    const auto start = std::chrono::steady_clock::now();
    // Runs while the worker waits for the box to be answered. If the close waited for the worker
    // and left the box unanswered, each would wait for the other.
    rig.dialog->reject();
    elapsed = std::chrono::steady_clock::now() - start;
    closedInside = !rig.dialog->isVisible();
  };
  QTest::mouseClick(rig.Get<QPushButton>(IDC_UPDATE), Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return !rig.log->boxes.empty(); }, 60000));
  EXPECT_EQ(rig.log->boxes.front().text, std::string(msg::UPDATE_OK));
  EXPECT_TRUE(closedInside);
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  EXPECT_TRUE(rig.dialog->Engine().m_workerStopped.Load());
  // The box went with the close, and the worker's late calls (Update button on) touched nothing.
  EXPECT_TRUE(WaitUntil([&] { return workerBox.isNull(); }, 2000));
  // In a normal update the worker enables the button near its end. Still disabled means that this
  // late call was dropped after the close.
  EXPECT_FALSE(rig.dialog->Control(IDC_UPDATE)->isEnabled());
  const auto start = std::chrono::steady_clock::now();
  rig.dialog.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(DialogClose, ClosingWhileTheWorkerIsMidPassStopsIt) {
  DialogRig rig;
  rig.dialog->show();
  auto* progress = rig.Get<QProgressBar>(IDC_PROGRESS);
  QTest::mouseClick(rig.Get<QPushButton>(IDC_UPDATE), Qt::LeftButton);
  // The worker writes the body from 33 % on.
  ASSERT_TRUE(WaitUntil([&] { return progress->value() >= 40; }, 60000));
  const auto start = std::chrono::steady_clock::now();
  rig.dialog->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(rig.dialog->Engine().m_workerStopped.Load());
  EXPECT_FALSE(rig.log->Saw(std::string(msg::UPDATE_OK)));
  EXPECT_TRUE(rig.log->boxes.empty());  // the worker's failure boxes were answered without a widget
  // Read before the reset, because the bar is destroyed with the dialog.
  const int frozen = progress->value();
  rig.dialog.reset();
  EXPECT_LT(frozen, 100);
}

TEST(DialogClose, ClosingInsideABoxOfTheDialogThreadWaitsForTheCommandToReturn) {
  RigOptions options;
  options.withDevice = false;
  DialogRig rig(options);
  rig.dialog->show();
  int finished = -1;
  QObject::connect(rig.dialog.get(), &QDialog::finished, [&finished](int result) { finished = result; });
  // The first box ("USB deivce is NOT found!!") runs inside OnUpdate on the dialog thread.
  rig.log->onBox = [&](QMessageBox*) {
    rig.dialog->reject();
    EXPECT_EQ(finished, -1);  // not yet: OnUpdate is still below us
  };
  QTest::mouseClick(rig.Get<QPushButton>(IDC_UPDATE), Qt::LeftButton);
  // No waiting here: the click returns only after OnUpdate is done, and the put-off close has to
  // be carried out by then.
  EXPECT_EQ(finished, QDialog::Rejected);
  EXPECT_FALSE(rig.dialog->isVisible());
  ASSERT_EQ(rig.log->boxes.size(), 1U);  // the second box was answered without being shown
  EXPECT_EQ(rig.log->boxes.front().text, std::string(msg::DEVICE_NOT_FOUND));
  EXPECT_FALSE(rig.dialog->Engine().m_running.Load());
}

// Closing in every phase of an update, by Exit and by Escape: the window is gone within 6 s, the
// worker has stopped, and destroying the dialog afterwards is quick too. Run under ASan and TSan,
// this is also where a use of the dialog, its controls or the link after they are gone shows.
struct ClosePhase {
  const char* name;
  RigOptions options;
  // Brings the update to the phase; `close` is then called (possibly from inside the update, where
  // it must only post the close, as an operator's key press would be queued).
  std::function<void(DialogRig&, const std::function<void()>& close)> reach;
  bool okShown = false;  // the close comes while "Update OK!" is on screen
};

// Exit ends the dialog with Accepted and Escape with Rejected, so the test derives the expected
// result from the same flag.
void CloseBy(CTorvWriteEepromMPDlg& dialog, bool exitButton) {
  if (exitButton) {
    QTest::mouseClick(dialog.Control(IDC_EXIT), Qt::LeftButton);
  } else {
    QTest::keyClick(&dialog, Qt::Key_Escape);
  }
}

TEST(DialogClose, EveryPhaseOfAnUpdateByExitAndByEscape) {
  auto clickUpdate = [](DialogRig& rig) { QTest::mouseClick(rig.Get<QPushButton>(IDC_UPDATE), Qt::LeftButton); };
  auto atProgress = [clickUpdate](int value) {
    return [clickUpdate, value](DialogRig& rig, const std::function<void()>& close) {
      clickUpdate(rig);
      auto* progress = rig.Get<QProgressBar>(IDC_PROGRESS);
      ASSERT_TRUE(WaitUntil([&] { return progress->value() >= value; }, 60000));
      close();
    };
  };
  RigOptions neverBack;
  // The device stays away after its restart, so the worker is still in its wait when the close
  // comes.
  neverBack.device.restartTarget = sim::RestartTarget::kNeverReturn;
  RigOptions noDevice;
  noDevice.withDevice = false;
  const std::vector<ClosePhase> phases{
      {"idle", {}, [](DialogRig&, const std::function<void()>& close) { close(); }},
      {"erase rounds", {},
       [clickUpdate](DialogRig& rig, const std::function<void()>& close) {
         // The operator's close arrives while the dialog thread erases; it is served once the
         // Update command returns to the event loop.
         sim::FaultRule rule = sim::When(sim::IsMtpMode(0x42), sim::DelayAnswer(0));
         rule.predicate = [&rig, close, erase = sim::IsMtpMode(0x42)](const sim::Command& c) {
           // Queued, because calling the close directly would run it inside the device command.
           // Using the dialog as context also drops the call if the dialog is gone before it is
           // served.
           if (erase(c)) QMetaObject::invokeMethod(rig.dialog.get(), close, Qt::QueuedConnection);
           return erase(c);
         };
         rig.device.AddFaultRule(rule);
         clickUpdate(rig);
         ASSERT_TRUE(WaitUntil([&] { return !rig.dialog->isVisible(); }, 6000));
       }},
      {"re-enumeration wait", neverBack,
       [clickUpdate](DialogRig& rig, const std::function<void()>& close) {
         clickUpdate(rig);
         ASSERT_TRUE(WaitUntil([&] { return rig.dialog->Engine().m_waitReenum.Load(); }, 60000));
         close();
       }},
      {"writing", {}, atProgress(40)},
      {"reading back", {}, atProgress(70)},
      {"worker's message box", {},
       [clickUpdate](DialogRig& rig, const std::function<void()>& close) {
         bool closed = false;
         rig.log->onBox = [&](QMessageBox*) {
           closed = true;
           close();
         };
         clickUpdate(rig);
         ASSERT_TRUE(WaitUntil([&] { return closed; }, 60000));
       },
       true},
      {"dialog thread's message box", noDevice,
       [clickUpdate](DialogRig& rig, const std::function<void()>& close) {
         rig.log->onBox = [close](QMessageBox*) { close(); };
         clickUpdate(rig);
       }},
  };
  for (const ClosePhase& phase : phases) {
    // Seven phases times two ways of closing give 14 runs, each with a rig of its own, since a
    // closed dialog is not used again.
    for (const bool exitButton : {true, false}) {
      SCOPED_TRACE(testing::Message() << phase.name << (exitButton ? ", Exit" : ", Escape"));
      DialogRig rig(phase.options);
      rig.dialog->show();
      int finished = -1;
      QObject::connect(rig.dialog.get(), &QDialog::finished, [&finished](int result) { finished = result; });
      std::chrono::steady_clock::time_point closedAt{};
      const std::function<void()> close = [&] {
        closedAt = std::chrono::steady_clock::now();
        CloseBy(*rig.dialog, exitButton);
      };
      phase.reach(rig, close);
      // An ASSERT that fails inside the phase's function leaves only that function, and the test
      // would go on. This check stops it when the close was never called.
      ASSERT_NE(closedAt, std::chrono::steady_clock::time_point{}) << "never closed";
      ASSERT_TRUE(WaitUntil([&] { return finished != -1; }, 6000));
      EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(6));
      EXPECT_EQ(finished, exitButton ? QDialog::Accepted : QDialog::Rejected);
      EXPECT_FALSE(rig.dialog->isVisible());
      EXPECT_TRUE(rig.dialog->Engine().m_workerStopped.Load());
      EXPECT_FALSE(rig.dialog->Engine().m_link.connected);
      EXPECT_EQ(rig.log->Saw(std::string(msg::UPDATE_OK)), phase.okShown);
      // The condition is never true, so this just lets events be served for 20 ms. Late calls are
      // thus delivered while the dialog still exists, before the reset below.
      WaitUntil([] { return false; }, 20);  // whatever the worker posted on its way out
      const auto destroyStart = std::chrono::steady_clock::now();
      rig.dialog.reset();
      EXPECT_LT(std::chrono::steady_clock::now() - destroyStart, std::chrono::seconds(1));
    }
  }
}

// A worker waiting for an answer on real time: closing interrupts its read, so neither the window
// nor the process waits out the 5000 ms time-out (once per chip-ID register it would still try).
TEST(DialogClose, ClosingWhileTheWorkerWaitsForAnAnswerOnRealTime) {
  for (const bool exitButton : {true, false}) {
    SCOPED_TRACE(exitButton ? "Exit" : "Escape");
    RealClock clock;
    sim::DeviceOptions options;
    options.identity = sim::Identity::kUpdateModeA;
    sim::EmulatedDevice device(options);
    sim::EmulatedHidPlatform platform(clock);
    platform.AttachDevice(device);
    // Set while a command is being handled and read by the test thread, hence atomic. It is
    // declared before the dialog, so it outlives the worker even when an ASSERT leaves early.
    std::atomic<bool> waiting{false};
    // From the worker's chip check on, the chip answers nothing.
    sim::FaultRule silent = sim::When(
        [&waiting](const sim::Command& c) {
          // The first read of the chip-ID register sets the flag, and from then on every command
          // matches. Earlier commands are answered as usual, so the worker gets as far as the
          // check.
          const bool chip = c.Opcode() == OP_REG_READ && c.RegisterAddress() == REG_CHIP_ID_0;
          if (chip) waiting = true;
          return chip || waiting.load();
        },
        sim::DropAnswer(), sim::kForever);
    device.AddFaultRule(silent);
    // Built by hand, without DialogRig, so that it runs on the RealClock above and the time-out
    // has its full length.
    auto dialog = std::make_unique<CTorvWriteEepromMPDlg>(
        platform, clock, std::make_unique<EmulatedDeviceWatcher>(platform),
        DialogCustomization{"Real Time", "00C5", ""});
    dialog->show();
    static_cast<QRadioButton*>(dialog->Control(IDC_I2C))->setChecked(true);
    QTest::mouseClick(dialog->Control(IDC_UPDATE), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }, 10000));
    WaitUntil([] { return false; }, 50);  // the worker is inside its 5000 ms wait now
    const auto start = std::chrono::steady_clock::now();
    CloseBy(*dialog, exitButton);
    EXPECT_FALSE(dialog->isVisible());
    dialog.reset();  // joins the worker
    // The reset lies inside the measured span, so joining the worker counts too. One second is far
    // below the 5000 ms time-out, so a close that waited it out would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace torv::test
