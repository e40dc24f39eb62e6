/*
 * Builds gadget setups and command predicates for USB tests, and records udev events while a test
 * runs. The log filters a netlink monitor to USB devices and hidraw nodes, and a socket notifier
 * calls Drain to move what is waiting into the list that Count searches. Nothing is recorded
 * unless the owning thread's event loop runs.
 */
#include "kernel/usb_support.h"

#include <libudev.h>

#include <memory>

namespace torv::kernel {

sim::GadgetFront::Setup GadgetOn(int index, std::string serial) {
  sim::GadgetFront::Setup setup;
  setup.gadgetName = "torv" + std::to_string(index);
  setup.udc = "dummy_udc." + std::to_string(index);
  setup.serial = std::move(serial);
  return setup;
}

sim::CommandPredicate NthBodyPage(int n) {
  // Copies of the predicate share this counter, so it keeps counting across them. Other opcodes do
  // not advance it; with n = 2 the second MTP write matches and the third does not.
  auto seen = std::make_shared<int>(0);
  return [seen, n](const sim::Command& c) { return c.Opcode() == sim::opcode::kMtpWrite && ++*seen == n; };
}

UeventLog::UeventLog() : m_udev(udev_new()) {
  if (m_udev == nullptr) return;
  m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
  // The filters go in before receiving starts, so unrelated events are not queued. On failure the
  // monitor is dropped, which makes Started() false.
  if (m_monitor == nullptr ||
      udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) < 0 ||
      udev_monitor_enable_receiving(m_monitor) < 0) {
    if (m_monitor != nullptr) udev_monitor_unref(m_monitor);
    m_monitor = nullptr;
    return;
  }
  m_notifier = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read);
  QObject::connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
}

UeventLog::~UeventLog() {
  // The notifier watches the monitor's descriptor, so it must go before the monitor is released.
  m_notifier.reset();
  if (m_monitor != nullptr) udev_monitor_unref(m_monitor);
  if (m_udev != nullptr) udev_unref(m_udev);
}

void UeventLog::Drain() {
  // One activation can stand for several queued events, so read until none is left. Each device
  // received is a reference that must be released here.
  while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
    // libudev may return null for a missing property, and std::string cannot be built from null.
    const auto text = [](const char* s) { return s == nullptr ? std::string() : std::string(s); };
    m_events.push_back({text(udev_device_get_action(device)), text(udev_device_get_subsystem(device)),
                        text(udev_device_get_sysname(device)), MsSince(m_start)});
    udev_device_unref(device);
  }
}

std::size_t UeventLog::Count(const std::string& action, const std::string& subsystem,
                             std::size_t from) const {
  std::size_t count = 0;
  for (std::size_t i = from; i < m_events.size(); ++i) {
    if (m_events[i].action == action && m_events[i].subsystem == subsystem) ++count;
  }
  return count;
}

}  // namespace torv::kernel
