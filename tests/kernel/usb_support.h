// What the USB tier's guest tests share: an emulated device behind a HID gadget on the dummy host
// controller, a port-bound view of the platform (as a station slot sees it), and a log of the
// uevents udevd passes on.
#pragma once
#include <QObject>
#include <QSocketNotifier>
#include <memory>
#include <string>
#include <vector>

#include "kernel/guest_support.h"
#include "sim/gadget_front.h"

struct udev;
struct udev_monitor;

namespace torv::kernel {

// One emulated device on one of dummy_hcd's device controllers, plugged in (unless told otherwise)
// for the life of the object.
struct GadgetDevice {
  explicit GadgetDevice(sim::DeviceOptions options = {}, sim::GadgetFront::Setup setup = {},
                        bool plugNow = true)
      : device(options), front(device, std::move(setup)) {
    started = front.Start(plugNow);
  }
  sim::EmulatedDevice device;
  sim::GadgetFront front;
  bool started = false;
};

// The gadget setup for device controller `index` (0..3): its own gadget and UDC.
sim::GadgetFront::Setup GadgetOn(int index, std::string serial = {});

// A predicate true for the `n`th MTP data write (1-based) it is asked about.
sim::CommandPredicate NthBodyPage(int n);

// The platform as one USB port sees it: enumeration yields only the interfaces below that port.
class PortView final : public HidPlatform {
 public:
  PortView(HidPlatform& inner, std::string port) : m_inner(inner), m_port(std::move(port)) {}
  bool Enumerate(HidEnumeration& snapshot) override;
  HidHandle OpenPath(const std::string& path, OpenMode mode, OpenStatus& status) override {
    return m_inner.OpenPath(path, mode, status);
  }
  bool GetAttributes(HidHandle handle, std::uint16_t& vendorId, std::uint16_t& productId) override {
    return m_inner.GetAttributes(handle, vendorId, productId);
  }
  bool GetReportLengths(HidHandle handle, ReportLengths& lengths) override {
    return m_inner.GetReportLengths(handle, lengths);
  }
  IoResult Write(HidHandle handle, const std::uint8_t* report, std::size_t length) override {
    return m_inner.Write(handle, report, length);
  }
  IoResult Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                std::uint32_t timeoutMs) override {
    return m_inner.Read(handle, buffer, capacity, timeoutMs);
  }
  void Close(HidHandle handle) override { m_inner.Close(handle); }

 private:
  HidPlatform& m_inner;
  std::string m_port;
};

// The uevents of USB devices and hidraw nodes as udevd passes them on (after its rules ran), read on
// this thread's event loop.
class UeventLog final : public QObject {
 public:
  struct Event {
    std::string action;
    std::string subsystem;  // "usb" (a usb_device) or "hidraw"
    std::string name;       // sysfs name: the port for a usb_device, hidrawN for a node
    double atMs = 0;        // since the log started
  };
  UeventLog();
  ~UeventLog() override;
  bool Started() const { return m_monitor != nullptr; }
  const std::vector<Event>& Events() const { return m_events; }
  std::size_t Count(const std::string& action, const std::string& subsystem, std::size_t from = 0) const;

 private:
  void Drain();
  udev* m_udev = nullptr;
  udev_monitor* m_monitor = nullptr;
  std::unique_ptr<QSocketNotifier> m_notifier;
  SteadyClock::time_point m_start = SteadyClock::now();
  std::vector<Event> m_events;
};

}  // namespace torv::kernel
