// The real tool's device watcher: a libudev monitor on the dialog thread, its socket watched by a
// QSocketNotifier. It reports the add and remove events of whole USB devices (subsystem "usb",
// devtype "usb_device") and of hidraw nodes: the USB event comes before its hidraw node exists, so a
// probe on it alone can miss the device, and a virtual HID device has no USB parent at all. Two
// probes per plug are harmless.
#pragma once
#include <string_view>

#include "platform/udev_monitor.h"
#include "ui/device_watcher.h"

class QSocketNotifier;

namespace torv {

class UdevDeviceWatcher final : public DeviceWatcher {
  Q_OBJECT

 public:
  explicit UdevDeviceWatcher(QObject* parent = nullptr);
  ~UdevDeviceWatcher() override;

  bool Start() override;
  void Stop() override;
  // "udev" or "kernel" while started, empty otherwise.
  std::string_view Source() const { return m_monitor.Source(); }

 private:
  void DrainEvents();

  UdevMonitor m_monitor;
  QSocketNotifier* m_notifier = nullptr;  // child of this watcher
};

}  // namespace torv
