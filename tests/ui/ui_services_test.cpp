// The dialog services' hand-over between a worker thread and the dialog thread, and their closing
// state, on plain widgets (no engine).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <atomic>
#include <thread>

#include "ui/qt_dialog_services.h"
#include "ui_test_harness.h"

namespace torv::test {
namespace {

// Drives QtDialogServices from worker threads and from the dialog thread, and checks the results
// on real widgets. Each test gets a fresh fixture that registers five widgets under their control
// ids. The test body acts as the dialog thread, so a worker's calls can only be carried out while
// it serves events through WaitUntil. Closing is the state that must end any waiting call without
// those events, and the later tests enter it while a box is open or a timer is running.
class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() : services(&owner) {
    progress = new QProgressBar(&owner);
    check = new QCheckBox(&owner);
    edit = new QLineEdit(QStringLiteral("1209"), &owner);
    mark = new QLabel(&owner);
    button = new QPushButton(QStringLiteral("Update"), &owner);
    services.AddControl(IDC_PROGRESS, progress);
    services.AddControl(IDC_MTP, check);
    services.AddControl(IDC_VENDOR_ID, edit);
    services.AddControl(IDC_STATUS_MARK, mark);
    services.AddControl(IDC_UPDATE, button);
    owner.show();
  }

  // Runs `work` on a thread of its own while this (dialog) thread serves events; true when it ended.
  bool RunOnWorker(const std::function<void()>& work, int timeoutMs = 5000) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    // Joining straight away would deadlock: the worker may be waiting for this thread to carry out
    // a call, and join serves no events.
    const bool ended = WaitUntil([&] { return done.load(); }, timeoutMs);
    if (!ended) services.BeginClosing();  // never leave the thread blocked
    // The thread captured `work` and `done` by reference, so it has to end before this function
    // returns, even after a timeout.
    worker.join();
    return ended;
  }

  // Declared before `services`, which is constructed with its address and is therefore destroyed
  // first. The dialog is the Qt parent of the widgets below and deletes them, so the raw pointers
  // need no cleanup.
  QDialog owner;
  QtDialogServices services;
  QProgressBar* progress;
  QCheckBox* check;
  QLineEdit* edit;
  QLabel* mark;
  QPushButton* button;
};

TEST_F(ServicesTest, CallsFromAWorkerAreCarriedOutOnTheDialogThread) {
  check->setChecked(true);
  bool checked = false;
  char text[CONTROL_TEXT_BUFFER] = {};
  // Filled with non-zero bytes so that the terminator has to come from the call: "1209" in 3 bytes
  // leaves '1', '2' and a zero.
  char tiny[3] = {'x', 'x', 'x'};
  ASSERT_TRUE(RunOnWorker([&] {
    services.SetProgress(42);
    checked = services.IsChecked(IDC_MTP);
    services.EnableControl(IDC_UPDATE, false);
    services.SetControlText(IDC_STATUS_MARK, ".");
    services.GetControlText(IDC_VENDOR_ID, text, sizeof text);
    services.GetControlText(IDC_VENDOR_ID, tiny, sizeof tiny);  // cut to fit, zero-terminated
  }));
  EXPECT_EQ(progress->value(), 42);
  EXPECT_TRUE(checked);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(mark->text(), QStringLiteral("."));
  EXPECT_STREQ(text, "1209");
  EXPECT_STREQ(tiny, "12");
}

TEST_F(ServicesTest, WorkerMessageBoxBlocksTheWorkerUntilOk) {
  BoxLog log(services);
  // Becomes null by itself when the box is deleted, which lets the test observe the deletion
  // without touching a dangling pointer.
  QPointer<QMessageBox> shown;
  log.onBox = [&](QMessageBox* box) { shown = box; };  // leave it open for now
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    services.ShowMessage("Fail to write!!", "Updater", MessageIcon::kError);
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return !shown.isNull(); }, 5000));
  // The condition is never true, so this simply serves events for 100 ms, giving a ShowMessage
  // that wrongly returns early time to show itself.
  WaitUntil([] { return false; }, 100);
  EXPECT_FALSE(returned.load());
  ASSERT_EQ(log.boxes.size(), 1U);
  EXPECT_EQ(log.boxes[0], (SeenBox{"Updater", "Fail to write!!", "Updater", QMessageBox::Critical, true, 1}));
  EXPECT_EQ(shown->parentWidget(), &owner);
  shown->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 5000));
  worker.join();
  EXPECT_TRUE(WaitUntil([&] { return shown.isNull(); }, 2000));  // deleted once answered
}

TEST_F(ServicesTest, ClosingReleasesABlockedWorkerAndKeepsLaterCallsOffTheWidgets) {
  BoxLog log(services);
  QPointer<QMessageBox> shown;
  log.onBox = [&](QMessageBox* box) { shown = box; };
  check->setChecked(true);
  std::atomic<bool> returned{false};
  bool checkedAfter = false;
  // Starts as "?" so that the empty string expected below proves the call wrote to the buffer.
  char text[CONTROL_TEXT_BUFFER] = {'?'};
  std::thread worker([&] {
    services.ShowMessage("Update OK!", {}, MessageIcon::kNone);
    returned = true;
    // From here on every call answers at once, neutrally.
    services.SetProgress(99);
    services.EnableControl(IDC_UPDATE, false);
    services.SetControlText(IDC_STATUS_MARK, ".");
    checkedAfter = services.IsChecked(IDC_MTP);
    services.GetControlText(IDC_VENDOR_ID, text, sizeof text);
    services.ShowMessage("never shown", {}, MessageIcon::kNone);
  });
  ASSERT_TRUE(WaitUntil([&] { return !shown.isNull(); }, 5000));
  const auto start = std::chrono::steady_clock::now();
  services.BeginClosing();  // on the dialog thread, without serving any event
  worker.join();            // must not hang: the closing state answered the box
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(checkedAfter);  // the last state seen
  EXPECT_STREQ(text, "");
  WaitUntil([] { return false; }, 50);  // let anything posted run
  // A progress bar that was never given a value reports one below its minimum, -1 for the default
  // range from 0; a late SetProgress would have left 99.
  EXPECT_EQ(progress->value(), progress->minimum() - 1);  // never set
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(mark->text(), QString());
  EXPECT_EQ(log.boxes.size(), 1U);
  EXPECT_TRUE(shown.isNull() || !shown->isVisible());
  EXPECT_EQ(services.OpenMessageBoxes(), 0);
}

TEST_F(ServicesTest, ClosingEndsABoxOfTheDialogThread) {
  BoxLog log(services);
  // Runs while ShowMessage is still waiting on this same thread, so closing has to end that wait
  // from inside it.
  log.onBox = [&](QMessageBox*) { services.BeginClosing(); };
  const auto start = std::chrono::steady_clock::now();
  services.ShowMessage("USB deivce is NOT found!!", "Write to EEPROM(1)", MessageIcon::kError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(log.boxes.size(), 1U);
  EXPECT_EQ(log.boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(services.OpenMessageBoxes(), 0);
}

TEST_F(ServicesTest, TimerRepeatsUntilStoppedAndNotAfterClosing) {
  int ticks = 0;
  QObject::connect(&services, &QtDialogServices::TimerFired, [&ticks](int id) { ticks += id == 6060 ? 1 : 100; });
  // The worker has been joined before any tick is awaited, so the timer must keep running without
  // the thread that started it.
  ASSERT_TRUE(RunOnWorker([&] { services.StartTimer(6060, 10); }));
  EXPECT_TRUE(WaitUntil([&] { return ticks >= 3; }, 3000));
  services.StopTimer(6060);
  const int stopped = ticks;
  WaitUntil([] { return false; }, 60);
  EXPECT_EQ(ticks, stopped);
  // No event is served between this start and BeginClosing, so neither this timer nor the one
  // requested after closing may add a tick in the 60 ms that follow, six periods of 10 ms.
  services.StartTimer(6060, 10);
  services.BeginClosing();
  services.StartTimer(6060, 10);
  WaitUntil([] { return false; }, 60);
  EXPECT_EQ(ticks, stopped);
}

}  // namespace
}  // namespace torv::test
