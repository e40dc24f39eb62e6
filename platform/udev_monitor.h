// Hot-plug events from libudev without any event loop of its own: the add and remove events of
// whole USB devices (subsystem "usb", devtype "usb_device") and of hidraw nodes, each with the USB
// port it happened on. The caller watches Fd() (poll, a QSocketNotifier) and drains it.
//
// Why both kinds: the USB device's event comes before its hidraw node exists, so a probe on it
// alone can miss the device; and a virtual HID device (uhid) has no USB parent at all. Several
// events per plug are harmless to a probe.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct udev;
struct udev_monitor;

namespace torv {

struct DeviceChange {
  bool arrived = false;
  std::string port;  // sysfs name of the USB device ("3-1.4"); empty when there is none
};

// What one uevent means: arrival (true), removal (false) or nothing. The strings come from the
// kernel or udevd; null stands for a missing field.
std::optional<bool> ClassifyUevent(const char* action, const char* subsystem, const char* devtype);

// The USB port in a device path: the last path element named as a USB device is ("1-1", "3-1.4";
// "1-1:1.0" is an interface, "usb1" a root hub). Works for removed devices too, whose sysfs
// entries are gone. Empty when there is none.
std::string PortFromDevpath(std::string_view devpath);

class UdevMonitor {
 public:
  // At most this many events are taken per Drain, so that a flood cannot starve the caller; the
  // descriptor stays readable for the rest.
  static constexpr int kMaxEventsPerDrain = 64;

  UdevMonitor() = default;
  ~UdevMonitor();
  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;

  // Listens to udevd's events when udevd runs (its nodes then have their final permissions), else
  // to the kernel's own. False when no monitor can be had.
  bool Start();
  void Stop();
  int Fd() const;
  // "udev" or "kernel" while started, empty otherwise.
  std::string_view Source() const { return m_source; }
  // Reads what is waiting (without blocking) and appends the changes it means.
  void Drain(std::vector<DeviceChange>& changes);

 private:
  udev* m_udev = nullptr;
  udev_monitor* m_monitor = nullptr;
  std::string_view m_source;
};

}  // namespace torv
