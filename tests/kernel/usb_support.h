// What the USB tier's guest tests share: an emulated device behind a HID gadget on the dummy host
// controller, and a log of the uevents udevd passes on.
#pragma once
#include <QObject>
#include <QSocketNotifier>
#include <memory>
#include <string>
#include <vector>

#include "kernel/guest_support.h"
#include "sim/kernel/gadget_front.h"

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
