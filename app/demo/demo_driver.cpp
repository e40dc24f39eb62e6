/*
 * Turns the dialog's signals into printed lines and a few flags, and in an automatic run keeps the
 * update moving with timers. The constructor makes the connections; PressUpdate sets m_pressed,
 * and the Update button coming back on after that leads to Finish, which prints the ending, takes
 * the picture and clicks Exit. ExitCode reads the flags once the run is over.
 */
#include "app/demo/demo_driver.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "ui/dialog_template.h"
#include "ui/torv_write_eeprom_mp_dlg.h"
#include "update/messages.h"

namespace torv {

namespace {
constexpr int kStartDelayMs = 300;   // let the window settle before pressing Update
constexpr int kAnswerDelayMs = 200;  // a box stays up long enough to be seen on a desktop
}  // namespace

DemoDriver::DemoDriver(CTorvWriteEepromMPDlg& dialog, bool autoRun, std::string screenshotPath, std::FILE* out)
    : QObject(&dialog), m_dialog(dialog), m_autoRun(autoRun), m_screenshotPath(std::move(screenshotPath)), m_out(out) {
  auto* progress = static_cast<QProgressBar*>(dialog.Control(IDC_PROGRESS));
  connect(progress, &QProgressBar::valueChanged, this, [this](int value) {
    std::fprintf(m_out, "progress %d%%\n", value);
    std::fflush(m_out);
  });
  connect(&dialog.Services(), &QtDialogServices::MessageShown, this, &DemoDriver::OnMessage);
  // The update has ended when the Update button comes back on.
  dialog.Control(IDC_UPDATE)->installEventFilter(this);
  // This takes the picture when the window is closed by hand, where Finish does not run. After
  // Finish, m_screenshotTaken makes it do nothing.
  connect(&dialog, &QDialog::finished, this, [this] { SaveScreenshot(); });

  if (m_autoRun) {
    QTimer::singleShot(kStartDelayMs, this, [this] { PressUpdate(); });
    QTimer::singleShot(kGiveUpMs, this, [this] {
      std::fprintf(m_out, "demo: the update did not end within %d s\n", kGiveUpMs / 1000);
      m_timedOut = true;
      Finish();
    });
  }
}

int DemoDriver::ExitCode() const {
  // A timeout outranks a success message, so the result is 3 even if m_sawOk was set.
  if (m_timedOut) return 3;
  return m_sawOk ? 0 : 1;
}

void DemoDriver::PressUpdate() {
  std::fprintf(m_out, "demo: pressing Update\n");
  std::fflush(m_out);
  m_pressed = true;
  static_cast<QPushButton*>(m_dialog.Control(IDC_UPDATE))->click();
}

void DemoDriver::OnMessage(QMessageBox* box, const QString& text, const QString& caption, bool errorIcon) {
  std::fprintf(m_out, "message box: title \"%s\"%s, icon %s, text \"%s\"\n", box->windowTitle().toUtf8().constData(),
               caption.isEmpty() ? " (no caption of its own)" : "", errorIcon ? "error" : "none",
               text.toUtf8().constData());
  std::fflush(m_out);
  if (text.toStdString() == msg::UPDATE_OK) m_sawOk = true;
  if (!m_autoRun) return;
  // The box is the timer's context object, so if it is destroyed within the 200 ms the lambda is
  // dropped and never touches a dead box.
  QTimer::singleShot(kAnswerDelayMs, box, [box] {
    if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
  });
}

bool DemoDriver::eventFilter(QObject* watched, QEvent* event) {
  // Switching the button off also sends EnabledChange, hence the isEnabled test; m_pressed leaves
  // out changes made before the demo's own press.
  if (event->type() == QEvent::EnabledChange && m_autoRun && m_pressed && !m_finished &&
      m_dialog.Control(IDC_UPDATE)->isEnabled()) {
    // Out of the event handler first: the button may be re-enabled from inside an engine command.
    QTimer::singleShot(0, this, [this] { Finish(); });
  }
  return QObject::eventFilter(watched, event);
}

void DemoDriver::Finish() {
  // Several enable events can each queue a call before the first one runs, and the give-up timer
  // may call too; only the first call acts.
  if (m_finished) return;
  m_finished = true;
  std::fprintf(m_out, "demo: update ended: %s\n", m_sawOk ? "Update OK!" : "no \"Update OK!\"");
  std::fflush(m_out);
  SaveScreenshot();
  static_cast<QPushButton*>(m_dialog.Control(IDC_EXIT))->click();
}

void DemoDriver::SaveScreenshot() {
  if (m_screenshotPath.empty() || m_screenshotTaken) return;
  m_screenshotTaken = true;
  const bool saved = m_dialog.grab().save(QString::fromStdString(m_screenshotPath), "PNG");
  std::fprintf(m_out, "demo: screenshot %s %s\n", saved ? "saved to" : "could not be saved to",
               m_screenshotPath.c_str());
  std::fflush(m_out);
}

}  // namespace torv
