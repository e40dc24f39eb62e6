// The emulated device plugged into a real kernel through /dev/uhid, so that the real Linux backend
// (hidraw + libudev) and the real device watcher see it as a HID device like any other.
//
// - Plug: UHID_CREATE2 with the identity's vendor and product ID, bus USB, and a vendor-defined
//   descriptor with one input and one output report, no report IDs, sized from the device's report
//   lengths. Unplug: UHID_DESTROY. A restart the device asks for is carried out the same way, at the
//   times the model gives (leave, then arrive again under the new identity).
// - Output reports (UHID_OUTPUT) go to the device as the kernel hands them over: uhid passes the
//   report-ID byte through (65 bytes for a 64-byte report), a real USB stack strips it (64); the
//   device takes both forms. Longer events are cut to UHID_DATA_MAX.
// - Answers leave as UHID_INPUT2 (data bytes only: the kernel sees no report-ID byte) once the
//   model says they are ready. Reports sent while the device is unplugged are lost, as in the model.
// - GET_REPORT and SET_REPORT requests are refused with EIO: the device has no feature reports.
// - Time is real: milliseconds since the front was made (the device's transcript uses the same
//   base, see NowMs). The device is driven on the front's own thread; tests reach it through
//   WithDevice, under the front's lock.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/emulated_device.h"
#include "sim/plug_schedule.h"

namespace torv::sim {

// A vendor-defined descriptor (usage page 0xFF00) with one input report of `inputBytes` and one
// output report of `outputBytes` data bytes, no report IDs.
std::vector<std::uint8_t> VendorReportDescriptor(std::uint16_t inputBytes, std::uint16_t outputBytes);

class UhidFront {
 public:
  struct Counters {
    std::map<std::size_t, std::uint64_t> outputSizes;  // output reports by the size the kernel gave
    std::uint64_t inputsSent = 0;                       // UHID_INPUT2 written
    std::uint64_t inputsFailed = 0;                     // UHID_INPUT2 the kernel refused
    std::uint64_t outputsWhileUnplugged = 0;            // left over from a device that is gone
    std::uint64_t requestsRefused = 0;                  // GET_REPORT / SET_REPORT
    std::uint64_t malformedEvents = 0;                  // shorter than their type needs, or unknown
    unsigned creates = 0;
    unsigned destroys = 0;
  };

  // `name` becomes the HID name the kernel shows (cut to what uhid takes).
  explicit UhidFront(EmulatedDevice& device, std::string name = "torv emulated device");
  ~UhidFront();
  UhidFront(const UhidFront&) = delete;
  UhidFront& operator=(const UhidFront&) = delete;

  // Opens /dev/uhid and starts the front's thread; plugs the device under its configured identity
  // when `plugNow`. False when /dev/uhid cannot be opened or the first plug is refused.
  bool Start(bool plugNow = true);
  // Unplugs the device if plugged, stops the thread and closes /dev/uhid. Safe to call twice.
  void Stop();

  // Plug changes asked for by a test, carried out before they return. A device comes back as
  // `identity` when given, else as it was. False when uhid refused, or nothing was to be done.
  bool Plug(std::optional<Identity> identity = std::nullopt);
  bool Unplug();
  bool IsPlugged();

  // The front's clock: milliseconds since it was made.
  std::uint64_t NowMs() const;
  Counters GetCounters();

  // Runs `action` on the device under the front's lock (the device is not thread-safe).
  template <typename Action>
  decltype(auto) WithDevice(Action&& action) {
    const std::lock_guard lock(mutex_);
    return action(device_);
  }

 private:
  void Run();
  // All of these run under mutex_.
  bool CreateLocked(Identity identity);
  bool DestroyLocked();
  // Takes one event off /dev/uhid and acts on it; false when none was waiting.
  bool ReadEventLocked();
  void HandleEventLocked(std::size_t length);
  void RefuseRequestLocked(std::uint32_t type, std::uint32_t id);
  void ProcessDueLocked();
  bool WriteEventLocked(const void* event, std::size_t length);
  int MsUntilNextLocked();
  void Wake();

  EmulatedDevice& device_;
  std::string name_;
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();

  std::mutex mutex_;
  int uhidFd_ = -1;
  int wakeFd_ = -1;
  bool created_ = false;
  bool stopping_ = false;
  PlugSchedule plugs_;
  Counters counters_;
  std::vector<std::uint8_t> eventBuffer_;  // one struct uhid_event, read or written
  std::thread thread_;
};

}  // namespace torv::sim
