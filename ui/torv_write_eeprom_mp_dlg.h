// The tool's only window: built from dialog template 102, holder of the update engine (and so of the
// update context and the worker), provider of the dialog services, and the place where device
// changes, the re-enumeration timer and the buttons reach the engine.
//
// Life: constructed (controls, services, engine; no worker yet), initialised when first shown
// (OnInitDialog starts the worker, the device watcher and the first probe), shut down when it ends
// (Exit, Enter, Escape, a window-manager close: ShutdownEngine, possibly twice), destroyed.
#pragma once
#include <QDialog>
#include <QIcon>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "ui/device_change.h"
#include "ui/device_watcher.h"
#include "ui/dialog_template.h"
#include "ui/qt_dialog_services.h"
#include "update/update_engine.h"

namespace torv {

// What the program hands the dialog: the window title, the customer identifier it expects (four
// hexadecimal digits), and a notice shown across the top of the window (empty: none).
struct DialogCustomization {
  std::string title = TEMPLATE_CAPTION;
  std::string customerIdText = "00";
  std::string notice;
};

// Icon resource 128, the application icon: the program's SVG, drawn by Qt at whatever size is asked.
QIcon ApplicationIcon();

class CTorvWriteEepromMPDlg final : public QDialog {
  Q_OBJECT

 public:
  // The platform, the clock and the watcher's sources must outlive the dialog.
  CTorvWriteEepromMPDlg(HidPlatform& platform, Clock& clock, std::unique_ptr<DeviceWatcher> watcher,
                        DialogCustomization customization, QWidget* parent = nullptr);
  ~CTorvWriteEepromMPDlg() override;
  CTorvWriteEepromMPDlg(const CTorvWriteEepromMPDlg&) = delete;
  CTorvWriteEepromMPDlg& operator=(const CTorvWriteEepromMPDlg&) = delete;

  // Runs once, when the window and its controls exist (first show); returns true.
  bool OnInitDialog();
  void OnExit();
  void OnBrowse();
  // Probes for an update-mode device on the arrival or removal of a device interface; returns 0.
  long OnDeviceChange(unsigned eventType, const DeviceBroadcastHeader* header);
  bool RegisterUsbNotifications();
  // Stops the worker (waiting up to 6000 ms), closes the link, unregisters the watcher. Safe to
  // run more than once.
  void ShutdownEngine();
  // The end of every close: ShutdownEngine, then the window ends with `result`.
  void DestroyWindow(int result);

  // Every way the dialog ends comes through here (accept, reject, Escape, window-manager close).
  void done(int result) override;

  // --- for the program's drivers and the tests
  QWidget* Control(int id) const;
  UpdateEngine& Engine() { return *m_engine; }
  QtDialogServices& Services() { return m_services; }
  bool NotificationsRegistered() const { return m_notificationsRegistered; }
  bool Initialised() const { return m_initialised; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildControls();
  void BuildNotice();
  // Runs an engine command of the dialog thread. A close requested while one runs (from inside a
  // message box's event loop) is carried out once the command has returned, so the engine is never
  // shut down under its own feet.
  template <typename Command>
  void RunCommand(Command&& command);
  void RequestClose(int result);

  // Declared before the engine: the engine's destructor joins the worker, which may still be in a
  // service call; the services must outlive it.
  QtDialogServices m_services;
  std::unique_ptr<UpdateEngine> m_engine;
  std::unique_ptr<DeviceWatcher> m_watcher;
  DialogCustomization m_customization;
  std::map<int, QWidget*> m_controls;  // children of the dialog
  QIcon m_icon;
  bool m_initialised = false;
  bool m_notificationsRegistered = false;
  int m_commandDepth = 0;
  bool m_closePending = false;
  int m_pendingResult = QDialog::Rejected;
};

}  // namespace torv
