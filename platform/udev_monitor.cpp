#include "platform/udev_monitor.h"

#include <libudev.h>
#include <unistd.h>

#include <cstring>

namespace torv {
namespace {

// Field values we compare are a few characters long; anything longer is not one of them.
constexpr std::size_t kMaxField = 64;
// Device paths are bounded by sysfs; a longer one is not looked at.
constexpr std::size_t kMaxDevpath = 4096;

std::string_view Field(const char* text, std::size_t limit = kMaxField) {
  if (text == nullptr) return {};
  return {text, strnlen(text, limit + 1)};
}

// udevd creates this socket while it runs; without it no "udev" events will ever come.
constexpr const char* kUdevControl = "/run/udev/control";

bool IsUsbDeviceName(std::string_view name) {
  // bus "-" port { "." port }: digits, one dash, dots between the port numbers.
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 >= name.size()) return false;
  bool digitBefore = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if ((c == '.' && i > dash) || i == dash) {
      if (!digitBefore) return false;
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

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

std::string PortFromDevpath(std::string_view devpath) {
  if (devpath.size() > kMaxDevpath) return {};
  std::string_view port;
  std::size_t from = 0;
  while (from < devpath.size()) {
    std::size_t slash = devpath.find('/', from);
    if (slash == std::string_view::npos) slash = devpath.size();
    const std::string_view element = devpath.substr(from, slash - from);
    if (IsUsbDeviceName(element)) port = element;
    from = slash + 1;
  }
  return std::string(port);
}

UdevMonitor::~UdevMonitor() { Stop(); }

bool UdevMonitor::Start() {
  if (m_monitor != nullptr) return true;
  m_udev = udev_new();
  if (m_udev == nullptr) return false;
  if (access(kUdevControl, F_OK) == 0) {
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    m_source = "udev";
  }
  if (m_monitor == nullptr) {
    // No udevd (a minimal VM or container): the kernel's own events, whose nodes devtmpfs makes.
    m_monitor = udev_monitor_new_from_netlink(m_udev, "kernel");
    m_source = "kernel";
  }
  const bool ok = m_monitor != nullptr &&
                  udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") >= 0 &&
                  udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) >= 0 &&
                  udev_monitor_enable_receiving(m_monitor) >= 0 && udev_monitor_get_fd(m_monitor) >= 0;
  if (!ok) Stop();
  return ok;
}

void UdevMonitor::Stop() {
  if (m_monitor != nullptr) udev_monitor_unref(m_monitor);
  if (m_udev != nullptr) udev_unref(m_udev);
  m_monitor = nullptr;
  m_udev = nullptr;
  m_source = {};
}

int UdevMonitor::Fd() const { return m_monitor == nullptr ? -1 : udev_monitor_get_fd(m_monitor); }

void UdevMonitor::Drain(std::vector<DeviceChange>& changes) {
  for (int i = 0; i < kMaxEventsPerDrain && m_monitor != nullptr; ++i) {
    // The socket is non-blocking: null means nothing more to read (or a message that libudev
    // refused, e.g. from a sender other than the kernel or udevd).
    udev_device* device = udev_monitor_receive_device(m_monitor);
    if (device == nullptr) break;
    // The filter runs in the kernel for udevd's messages only; check again for kernel events.
    const std::optional<bool> change = ClassifyUevent(
        udev_device_get_action(device), udev_device_get_subsystem(device), udev_device_get_devtype(device));
    if (change.has_value()) {
      changes.push_back(
          DeviceChange{*change, PortFromDevpath(Field(udev_device_get_devpath(device), kMaxDevpath))});
    }
    udev_device_unref(device);
  }
}

}  // namespace torv
