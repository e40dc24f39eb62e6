// The real tool's device watcher: a libudev monitor on the dialog thread, its socket watched by a
// QSocketNotifier. It reports the add and remove events of whole USB devices (subsystem "usb",
// devtype "usb_device") and of hidraw nodes: the USB event comes before its hidraw node exists, so a
// probe on it alone can miss the device, and a virtual HID device has no USB parent at all. Two
// probes per plug are harmless.
#pragma once
#include <optional>
#include <string_view>

#include "ui/device_watcher.h"

struct udev;
struct udev_monitor;
class QSocketNotifier;

namespace torv {

// What one uevent means to the dialog: arrival (true), removal (false) or nothing. The strings come
// from the kernel or udevd; null stands for a missing field.
std::optional<bool> ClassifyUevent(const char* action, const char* subsystem, const char* devtype);

class UdevDeviceWatcher final : public DeviceWatcher {
  Q_OBJECT

 public:
  // At most this many events are taken per wake-up, so a flood of events cannot starve the dialog;
  // the notifier fires again for the rest.
  static constexpr int kMaxEventsPerWake = 64;

  explicit UdevDeviceWatcher(QObject* parent = nullptr);
  ~UdevDeviceWatcher() override;

  bool Start() override;
  void Stop() override;
  // "udev" or "kernel" while started, empty otherwise.
  std::string_view Source() const { return m_source; }

 private:
  void DrainEvents();

  udev* m_udev = nullptr;
  udev_monitor* m_monitor = nullptr;
  QSocketNotifier* m_notifier = nullptr;  // child of this watcher
  std::string_view m_source;
};

}  // namespace torv
