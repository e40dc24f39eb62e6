// The HID platform seam: everything the device link needs from the operating system, and nothing
// more. Two implementations stand behind it: the Linux backend (hidraw + libudev) and the emulated
// platform of sim/. The link is written once, on this interface.
//
// Conventions shared by every implementation:
// - Report buffers are owned by the caller. Byte 0 of every output report is the report ID (0 for a
//   device without numbered reports) and is written as given. Byte 0 of every input report returned
//   by Read is the report ID too: for a device without numbered reports the platform puts the 0
//   there itself (Linux leaves it out), so that the data always starts at byte 1.
// - Report lengths count the report-ID byte: a device with 64-byte reports and no report IDs has
//   length 65 both ways.
// - Handles are positive integers; 0 (null) and INVALID_HID_HANDLE are never handed out.
// - All operations may be called from any thread; the link itself makes sure that only one thread
//   uses one handle at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torv {

using HidHandle = int;
inline constexpr HidHandle INVALID_HID_HANDLE = -1;

// A handle counts as valid when it is neither null nor the invalid value.
constexpr bool IsValidHandle(HidHandle handle) { return handle != 0 && handle != INVALID_HID_HANDLE; }

// Result of asking for one interface of an enumeration snapshot.
enum class InterfaceQuery {
  kOk,           // path filled in
  kNoMoreItems,  // index past the end of the snapshot
  kFailed,       // this interface could not be described; later ones may still be
  kBroken,       // the enumeration itself broke down: the caller must stop searching
};

// One HID interface as an enumeration saw it.
struct HidInterfaceEntry {
  // kOk: described (path set). kFailed: this one could not be described. kBroken: the enumeration
  // broke down here; nothing from this entry on can be trusted.
  InterfaceQuery state = InterfaceQuery::kOk;
  std::string path;       // device node
  std::string port;       // sysfs name of the USB device it belongs to ("3-1.4"); empty without a USB parent
  std::string serial;     // the USB device's serial number string; empty when it has none
  bool idsKnown = false;  // vendorId/productId below were read without opening the node
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

// A snapshot of the present HID interfaces, owned by whoever asked for it. Nothing of a scan
// lives in the platform, so scans on several threads (a device-change probe and the worker's
// connect, or one per station slot) can never end or change each other's.
struct HidEnumeration {
  std::vector<HidInterfaceEntry> entries;  // in the platform's stable order

  // The path of the interface at `index`, with the entry's state; kNoMoreItems past the end.
  InterfaceQuery InterfacePath(std::uint32_t index, std::string& path) const {
    if (index >= entries.size()) return InterfaceQuery::kNoMoreItems;
    const HidInterfaceEntry& entry = entries[index];
    if (entry.state == InterfaceQuery::kOk) path = entry.path;
    return entry.state;
  }
};

// Why an open failed, for the caller to tell "no device" from "no permission" or "in use". The
// box texts do not change with it; it is for diagnostics and device listings.
enum class OpenError {
  kNone,          // opened
  kNoDevice,      // the node is gone (ENOENT, ENODEV, ENXIO)
  kAccessDenied,  // EACCES, EPERM
  kBusy,          // held by another program of ours (its lock) or the system (EBUSY)
  kOther,         // anything else, including too many open handles
};

struct OpenStatus {
  OpenError error = OpenError::kNone;
  int errnoValue = 0;  // the system's error number where there was one
};

// Short lower-case name of an open error ("access denied").
const char* OpenErrorName(OpenError error);
// The system's text for an error number ("Permission denied"); safe on any thread.
std::string SystemErrorText(int error);

enum class OpenMode {
  kWrite,  // blocking, for synchronous writes and attribute/capability queries
  kRead,   // for reads that are waited on with a time-out
};

enum class IoStatus {
  kOk,       // count holds the bytes transferred
  kTimeout,  // nothing arrived within the time-out
  kGone,     // the device has been removed; every further call fails the same way at once
  kError,    // any other failure (bad handle, short write refused by the system, ...)
};

struct IoResult {
  IoStatus status = IoStatus::kError;
  std::size_t count = 0;
};

struct ReportLengths {
  std::uint16_t input = 0;   // longest input report, report-ID byte counted
  std::uint16_t output = 0;  // longest output report, report-ID byte counted
};

class HidPlatform {
 public:
  virtual ~HidPlatform() = default;

  // Fills `snapshot` with the HID interfaces present now, in a stable order (the same devices give
  // the same order). Returns false, with `snapshot` empty, when no snapshot can be had. Any thread;
  // calls never share state.
  virtual bool Enumerate(HidEnumeration& snapshot) = 0;

  // Opens a device path. Returns a valid handle, or INVALID_HID_HANDLE with the reason in `status`.
  // A node that another program of ours holds is refused as kBusy.
  virtual HidHandle OpenPath(const std::string& path, OpenMode mode, OpenStatus& status) = 0;
  // The same, when the reason does not matter.
  HidHandle Open(const std::string& path, OpenMode mode) {
    OpenStatus status;
    return OpenPath(path, mode, status);
  }
  // Vendor and product ID of the device behind an open handle; false when they cannot be read.
  virtual bool GetAttributes(HidHandle handle, std::uint16_t& vendorId, std::uint16_t& productId) = 0;
  // Report lengths from the device's parsed report descriptor; false when the descriptor cannot be
  // read or parsed.
  virtual bool GetReportLengths(HidHandle handle, ReportLengths& lengths) = 0;

  // Writes one output report of `length` bytes (byte 0 = report ID). Blocks until written.
  virtual IoResult Write(HidHandle handle, const std::uint8_t* report, std::size_t length) = 0;
  // Waits at most `timeoutMs` for one input report and copies at most `capacity` bytes of it into
  // `buffer`, report ID in byte 0 (see above). A report longer than the buffer is truncated and its
  // rest dropped. kTimeout, kGone and kError leave the buffer untouched.
  virtual IoResult Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                        std::uint32_t timeoutMs) = 0;

  // Closes a handle; closing an invalid handle does nothing.
  virtual void Close(HidHandle handle) = 0;

  // Told when a device the caller was looking for is present but could not be opened (denied or
  // busy), so that a station engineer can tell that from "no device". The Linux backend says so
  // once per node and cause on stderr; the default stays silent.
  virtual void ReportRefusedOpen(const std::string& /*path*/, const OpenStatus& /*status*/) {}

  // Ends every Read that is waiting now and makes every later Read and Write return kError at once,
  // until ResumeReads. Shutdown uses it so that a worker never sits out a read time-out (or several)
  // after the window has gone, nor a write to a device that has stopped reading (each such write
  // waits out the USB stack's time-out, about 5 s; one already waiting cannot be ended). Any
  // thread. A platform whose reads and writes cannot block for long may keep these empty defaults.
  virtual void InterruptReads() {}
  virtual void ResumeReads() {}
};

}  // namespace torv
