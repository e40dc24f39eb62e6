// The demo's stand-in operator: prints what the operator would see (progress steps, every message
// box with its caption and icon) and, when told to run by itself, presses Update, answers each box,
// and closes the window once the update has ended. Everything goes through the widgets.
#pragma once
#include <QObject>
#include <QPointer>
#include <cstdio>
#include <string>

class QMessageBox;

namespace torv {

class CTorvWriteEepromMPDlg;

class DemoDriver final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kGiveUpMs = 120000;

  DemoDriver(CTorvWriteEepromMPDlg& dialog, bool autoRun, std::string screenshotPath, std::FILE* out);

  // 0 once "Update OK!" has been shown, 1 after any other ending, 3 when the update never ended.
  int ExitCode() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PressUpdate();
  void OnMessage(QMessageBox* box, const QString& text, const QString& caption, bool errorIcon);
  void Finish();
  void SaveScreenshot();

  CTorvWriteEepromMPDlg& m_dialog;
  bool m_autoRun;
  std::string m_screenshotPath;
  std::FILE* m_out;
  bool m_pressed = false;
  bool m_finished = false;
  bool m_sawOk = false;
  bool m_timedOut = false;
  bool m_screenshotTaken = false;
};

}  // namespace torv
