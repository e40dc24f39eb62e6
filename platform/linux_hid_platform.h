// The Linux HID backend: hidraw device nodes, found through libudev.
//
// Operations and their rules (in addition to the conventions of hid_platform.h):
// - Enumerate: the subsystem "hidraw", ordered by hidraw number (hidraw10 after hidraw9), at most
//   kMaxInterfaces entries, each with its device node (kFailed without one), the vendor and product
//   from the HID parent's HID_ID, and the port and serial of the USB device above it (empty for a
//   device with no USB parent). False when libudev cannot enumerate. The snapshot is the caller's.
// - OpenPath: open(2) O_RDWR | O_CLOEXEC, plus O_NONBLOCK for OpenMode::kRead. The handle is the file
//   descriptor (never 0: a descriptor 0 is moved above 2). The node is locked with
//   flock(LOCK_EX | LOCK_NB) for as long as a handle of this process is open on it, shared by this
//   process's handles: a node another process of ours holds is refused as kBusy. The report
//   descriptor is read and parsed once here. A node whose descriptor cannot be read or parsed still
//   opens; only GetReportLengths then fails. INVALID_HID_HANDLE, with the reason, when open(2) or
//   the lock fails or kMaxOpenHandles handles are open.
// - ReportRefusedOpen: one line on stderr naming the node and the cause, once per node and cause.
// - GetAttributes: HIDIOCGRAWINFO. False for a handle not opened here or when the ioctl fails.
// - GetReportLengths: from the descriptor parsed at Open, report-ID byte counted.
// - Write: write(2) of exactly `length` bytes, byte 0 = report ID (0 without numbered reports).
//   kOk with count == length; kGone on ENODEV/EIO/ENXIO; kError for anything else, including an
//   unknown handle, a null/empty report or a short write (count holds what was written). Over USB
//   the write waits until the device takes the report: one that has stopped reading fails it after
//   usbhid's time-out (about 5 s, ETIMEDOUT: kError). While reads are interrupted (InterruptReads),
//   kError at once, nothing written.
// - Read: waits with poll(2) up to timeoutMs (on CLOCK_MONOTONIC; signals do not extend or cut the
//   wait), then reads one report. Without numbered reports the kernel leaves the report ID out: the
//   data goes to buffer + 1 and buffer[0] is set to 0, so count = data bytes + 1. With numbered
//   reports the report arrives as the kernel gives it, ID in byte 0. At most `capacity` bytes are
//   written; a longer report is truncated and its rest dropped. kTimeout when no report arrived in
//   time; kGone when poll reports an error or hang-up, or read(2) fails with EIO/ENODEV/ENXIO or
//   returns end of file; kError for an unknown handle, capacity 0, a null buffer, or other failures.
//   Only kOk touches the buffer. While reads are interrupted (InterruptReads), kError at once, also
//   for a Read already waiting.
// - Close: close(2), and the handle is forgotten. A handle not opened here is left alone (never
//   closed), so a stray value cannot close someone else's descriptor.
// - Every operation on a handle checks it against the table of handles opened here; Read and Write
//   do that without allocating.
#pragma once
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid_platform.h"

namespace torv {

// Identity of one device node (its inode), for the node locks.
struct NodeKey {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const NodeKey&) const = default;
};

class LinuxHidPlatform final : public HidPlatform {
 public:
  static constexpr std::size_t kMaxInterfaces = 256;
  static constexpr std::size_t kMaxOpenHandles = 64;

  LinuxHidPlatform();
  // Closes the handles that are still open.
  ~LinuxHidPlatform() override;
  LinuxHidPlatform(const LinuxHidPlatform&) = delete;
  LinuxHidPlatform& operator=(const LinuxHidPlatform&) = delete;

  bool Enumerate(HidEnumeration& snapshot) override;
  HidHandle OpenPath(const std::string& path, OpenMode mode, OpenStatus& status) override;
  bool GetAttributes(HidHandle handle, std::uint16_t& vendorId, std::uint16_t& productId) override;
  bool GetReportLengths(HidHandle handle, ReportLengths& lengths) override;

  IoResult Write(HidHandle handle, const std::uint8_t* report, std::size_t length) override;
  IoResult Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                std::uint32_t timeoutMs) override;

  void Close(HidHandle handle) override;

  void InterruptReads() override;
  void ResumeReads() override;
  void ReportRefusedOpen(const std::string& path, const OpenStatus& status) override;

 private:
  struct HandleEntry {
    int fd = -1;  // -1: free slot
    NodeKey lockKey;
    bool numbered = false;
    bool lengthsKnown = false;
    ReportLengths lengths;
  };
  // Copies the entry of `handle` under the lock; false when it was not opened here.
  bool FindHandle(HidHandle handle, HandleEntry& entry);

  std::mutex m_handlesMutex;
  std::array<HandleEntry, kMaxOpenHandles> m_handles{};

  // Readable while reads are interrupted: every waiting poll() watches it too.
  int m_wakeFd = -1;
  std::atomic<bool> m_readsInterrupted{false};

  std::mutex m_reportedMutex;
  std::vector<std::string> m_reported;  // node and cause of every refusal said already
};

// The pieces below are the backend's fd-level work, kept apart so that they can run on any
// descriptor (the unit tests drive them with a SOCK_SEQPACKET socket pair, which keeps report
// boundaries as hidraw does).

// One hidraw node seen by the enumeration: its sysfs name (hidrawN) and device node, if any.
struct HidrawNode {
  std::string sysname;
  std::string devnode;
  std::string port;    // sysfs name of the usb_device above it; empty without one
  std::string serial;  // that USB device's serial, cut to kMaxSerialLength printable characters
  bool idsKnown = false;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

// Longest USB serial kept (the descriptor itself holds at most 126 characters).
inline constexpr std::size_t kMaxSerialLength = 126;
// Vendor and product from a HID_ID value ("0003:00001209:00000006"); false when it is not one.
bool ParseHidId(std::string_view text, std::uint16_t& vendorId, std::uint16_t& productId);
// Text from sysfs cut to kMaxSerialLength, every byte outside printable ASCII replaced by '?'.
std::string BoundedText(std::string_view text);
// Orders nodes by the number in their sysname (names without one go last, by name) and keeps at
// most LinuxHidPlatform::kMaxInterfaces.
void SortHidrawNodes(std::vector<HidrawNode>& nodes);

// Read of one report with a time-out, as LinuxHidPlatform::Read does it after the handle lookup.
// `numbered`: the device has report IDs, so the kernel's bytes already start with one. When `wakeFd`
// is a descriptor and becomes readable, the wait ends with kError.
IoResult ReadReportFd(int fd, bool numbered, std::uint8_t* buffer, std::size_t capacity,
                      std::uint32_t timeoutMs, int wakeFd = -1);
// Write of one report, as LinuxHidPlatform::Write does it after the handle lookup.
IoResult WriteReportFd(int fd, const std::uint8_t* report, std::size_t length);

}  // namespace torv
