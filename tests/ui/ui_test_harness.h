// Helpers of the Qt tests: waiting while the event loop runs, a record of the message boxes the
// dialog shows (answered through their OK button unless a test says otherwise), and a rig that puts
// the dialog on the emulated platform with virtual time.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "sim/virtual_clock.h"
#include "ui/emulated_device_watcher.h"
#include "ui/torv_write_eeprom_mp_dlg.h"

namespace torv::test {

// Serves events until `done` holds or `timeoutMs` of wall time pass; returns `done()`. Deferred
// deletions run too, as they would in the program's own event loop.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct SeenBox {
  std::string title;
  std::string text;
  std::string caption;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool windowModal = false;
  int buttons = 0;
  bool operator==(const SeenBox&) const = default;
};

// Records every box of `services`; `onBox` decides what to do with it (default: click OK).
class BoxLog {
 public:
  explicit BoxLog(QtDialogServices& services) {
    QObject::connect(&services, &QtDialogServices::MessageShown,
                     [this](QMessageBox* box, const QString& text, const QString& caption, bool) {
                       boxes.push_back({box->windowTitle().toStdString(), text.toStdString(),
                                        caption.toStdString(), box->icon(),
                                        box->windowModality() == Qt::WindowModal,
                                        static_cast<int>(box->buttons().size())});
                       if (onBox) {
                         onBox(box);
                       } else if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
                         ok->click();
                       }
                     });
  }
  bool Saw(const std::string& text) const {
    for (const SeenBox& box : boxes) {
      if (box.text == text) return true;
    }
    return false;
  }
  std::vector<SeenBox> boxes;
  std::function<void(QMessageBox*)> onBox;
};

struct RigOptions {
  bool withDevice = true;
  sim::DeviceOptions device;
  std::string title = "Rig Title";
  std::string customerIdText = "00C5";
};

// The dialog on the emulator, on virtual time: the watcher's pump moves the clock on 50 ms per
// tick, so a restart's 1.5 s re-plug takes a few hundred real milliseconds.
class DialogRig {
 public:
  explicit DialogRig(RigOptions options = {}) : device(options.device), platform(clock) {
    if (options.withDevice) slot = platform.AttachDevice(device);
    auto watcher = std::make_unique<EmulatedDeviceWatcher>(platform, std::chrono::milliseconds(5),
                                                           [this] { clock.AdvanceMs(50); });
    dialog = std::make_unique<CTorvWriteEepromMPDlg>(platform, clock, std::move(watcher),
                                                     DialogCustomization{options.title, options.customerIdText, ""});
    log = std::make_unique<BoxLog>(dialog->Services());
  }
  ~DialogRig() { dialog.reset(); }

  template <typename T>
  T* Get(int id) {
    return qobject_cast<T*>(dialog->Control(id));
  }

  sim::VirtualClock clock;
  sim::EmulatedDevice device;
  sim::EmulatedHidPlatform platform;
  std::optional<sim::EmulatedHidPlatform::SlotId> slot;
  std::unique_ptr<CTorvWriteEepromMPDlg> dialog;
  std::unique_ptr<BoxLog> log;
};

}  // namespace torv::test
