#include "ui/udev_device_watcher.h"

#include <libudev.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cstring>

namespace torv {

namespace {

// Field values we compare are a few characters long; anything longer is not one of them.
constexpr std::size_t kMaxField = 64;

std::string_view Field(const char* text) {
  if (text == nullptr) return {};
  return {text, strnlen(text, kMaxField + 1)};
}

// udevd creates this socket while it runs; without it no "udev" events will ever come.
constexpr const char* kUdevControl = "/run/udev/control";

}  // namespace

std::optional<bool> ClassifyUevent(const char* action, const char* subsystem, const char* devtype) {
  const std::string_view act = Field(action);
  const std::string_view sub = Field(subsystem);
  const std::string_view type = Field(devtype);
  const bool relevant = (sub == "usb" && type == "usb_device") || sub == "hidraw";
  if (!relevant) return std::nullopt;
  if (act == "add") return true;
  if (act == "remove") return false;
  return std::nullopt;  // bind, unbind, change, move: the device set did not change
}

UdevDeviceWatcher::UdevDeviceWatcher(QObject* parent) : DeviceWatcher(parent) {}

UdevDeviceWatcher::~UdevDeviceWatcher() { Stop(); }

bool UdevDeviceWatcher::Start() {
  if (m_monitor != nullptr) return true;
  m_udev = udev_new();
  if (m_udev == nullptr) return false;

  // Events from udevd come after its rules ran, so the hidraw node exists with its final
  // permissions. Without udevd (a minimal VM or container) nothing would ever arrive on that
  // source: listen to the kernel's own events instead, whose nodes devtmpfs creates by itself.
  const bool udevdRuns = access(kUdevControl, F_OK) == 0;
  if (udevdRuns) {
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    m_source = "udev";
  }
  if (m_monitor == nullptr) {
    m_monitor = udev_monitor_new_from_netlink(m_udev, "kernel");
    m_source = "kernel";
  }
  const bool ok = m_monitor != nullptr &&
                  udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") >= 0 &&
                  udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) >= 0 &&
                  udev_monitor_enable_receiving(m_monitor) >= 0;
  const int fd = ok ? udev_monitor_get_fd(m_monitor) : -1;
  if (fd < 0) {
    Stop();
    return false;
  }
  m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, [this] { DrainEvents(); });
  return true;
}

void UdevDeviceWatcher::Stop() {
  if (m_notifier != nullptr) {
    // Stop may be reached from a slot of DeviceChanged, i.e. inside the notifier's own signal:
    // disable it now (before its descriptor is closed below) and delete it later.
    m_notifier->setEnabled(false);
    m_notifier->deleteLater();
    m_notifier = nullptr;
  }
  if (m_monitor != nullptr) m_monitor = udev_monitor_unref(m_monitor);
  if (m_udev != nullptr) m_udev = udev_unref(m_udev);
  m_monitor = nullptr;
  m_udev = nullptr;
  m_source = {};
}

void UdevDeviceWatcher::DrainEvents() {
  for (int i = 0; i < kMaxEventsPerWake && m_monitor != nullptr; ++i) {
    // The monitor's socket is non-blocking: null means nothing more to read (or a message that
    // libudev refused, e.g. from a sender other than the kernel or udevd).
    udev_device* device = udev_monitor_receive_device(m_monitor);
    if (device == nullptr) break;
    // The filter runs in the kernel for udevd's messages only; check again for kernel events.
    const std::optional<bool> change =
        ClassifyUevent(udev_device_get_action(device), udev_device_get_subsystem(device),
                       udev_device_get_devtype(device));
    udev_device_unref(device);
    // A slot may Stop() the watcher; the loop condition sees the monitor gone.
    if (change.has_value()) emit DeviceChanged(*change);
  }
}

}  // namespace torv
