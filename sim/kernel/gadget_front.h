// The emulated device behind a real USB link: a HID gadget (usb_gadget.h) whose /dev/hidgN carries
// the reports, so that the host side of the same kernel (dummy_hcd, usbcore, usbhid, hidraw) sees
// a USB device like any other. The counterpart of uhid_front.h for the USB tier.
//
// - Plug: the gadget takes the identity's vendor and product ID and is bound to its UDC (a USB
//   connect); unplug unbinds it (a disconnect). A restart the device asks for is carried out the
//   same way at the times the model gives: unbind, the new product ID, bind again, on the same
//   UDC and so on the same host port.
// - Output reports are read from hidg (64 bytes each: the USB wire carries no report-ID byte) and
//   handed to the device. Answers are written to hidg once the model says they are ready. hidg
//   holds one input report at a time: while the host is not polling (its hidraw node is closed),
//   the next write waits, so answers queue in the model, in order, and reach the next opener.
// - A reader asleep on hidg is not woken by an unbind, so the front never waits on hidg while it is
//   unbound; it knows of every unbind, being the one that makes it.
// - A device that stops reading: the front leaves output reports in the kernel. The function's
//   four receive buffers take the next four host writes; then the host's write waits until its
//   time-out (about 5 s) and fails.
// - Time is real, milliseconds since the front was made; the device is driven on the front's own
//   thread and reached by tests through WithDevice, under the front's lock.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/emulated_device.h"
#include "sim/plug_schedule.h"
#include "sim/kernel/usb_gadget.h"

namespace torv::sim {

class GadgetFront {
 public:
  struct Counters {
    std::map<std::size_t, std::uint64_t> outputSizes;  // output reports by the size hidg gave
    std::uint64_t inputsSent = 0;                      // answers hidg took
    std::uint64_t inputsWaited = 0;                    // writes that found the endpoint still full
    std::uint64_t inputsLost = 0;                      // answers hidg refused (unbound, unconfigured)
    std::uint64_t staleOutputsDropped = 0;             // left in hidg from before a bind
    unsigned binds = 0;
    unsigned unbinds = 0;
  };

  struct Setup {
    std::string gadgetName = "torv0";
    std::string udc = "dummy_udc.0";
    std::string serial;  // empty: no serial number string
  };

  GadgetFront(EmulatedDevice& device, Setup setup);
  ~GadgetFront();
  GadgetFront(const GadgetFront&) = delete;
  GadgetFront& operator=(const GadgetFront&) = delete;

  // Creates the gadget and starts the front's thread; binds the device under its configured
  // identity when `plugNow`. False (see Error) when the gadget cannot be made or bound.
  bool Start(bool plugNow = true);
  // Unbinds if bound, stops the thread, takes the gadget down. Safe to call twice.
  void Stop();

  // Plug changes asked for by a test, carried out before they return. A device comes back as
  // `identity` when given, else as it was. False when the kernel refused or nothing was to be done.
  bool Plug(std::optional<Identity> identity = std::nullopt);
  bool Unplug();
  bool IsPlugged();

  // Reading output reports: SetReading(false) stops at once; StopReadingAfter stops right after
  // the first command for which `last` holds has been handed to the device.
  void SetReading(bool reading);
  void StopReadingAfter(std::function<bool(const Command&)> last);

  std::uint64_t NowMs() const;
  Counters GetCounters();
  std::string Error();
  const Setup& GetSetup() const { return m_setup; }

  template <typename Action>
  decltype(auto) WithDevice(Action&& action) {
    const std::lock_guard lock(m_mutex);
    return action(m_device);
  }

 private:
  void Run();
  // All of these run under m_mutex.
  bool BindLocked(Identity identity);
  bool UnbindLocked();
  void ReadOutputsLocked();
  void SendInputsLocked();
  void ProcessDueLocked();
  int MsUntilNextLocked();
  void Wake();

  EmulatedDevice& m_device;
  Setup m_setup;
  const std::chrono::steady_clock::time_point m_origin = std::chrono::steady_clock::now();

  std::mutex m_mutex;
  UsbGadget m_gadget;
  int m_hidgFd = -1;
  int m_wakeFd = -1;
  bool m_started = false;
  bool m_stopping = false;
  bool m_reading = true;
  std::function<bool(const Command&)> m_stopAfter;
  std::optional<InputReport> m_unsent;  // taken from the model, not yet taken by hidg
  PlugSchedule m_plugs;
  Counters m_counters;
  std::string m_error;
  std::thread m_thread;
};

}  // namespace torv::sim
