// The device link: one open HID device, with a handle for writing output reports and a second
// handle on the same device for reading input reports with a time-out. Written once on the
// HidPlatform seam; the same code drives the Linux backend and the emulator.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/clock.h"
#include "platform/hid_platform.h"

namespace torv {

inline constexpr std::size_t REPORT_BUFFER_SIZE = 128;
inline constexpr std::uint32_t READ_TIMEOUT_MS = 5000;
// At most this many interfaces of one enumeration are looked at.
inline constexpr std::uint32_t MAX_INTERFACES = 256;

// Every report passes through a buffer of this type: 128 bytes, owned by the caller.
using ReportBuffer = std::array<std::uint8_t, REPORT_BUFFER_SIZE>;

struct DeviceLink {
  DeviceLink(HidPlatform& hidPlatform, Clock& linkClock) : platform(&hidPlatform), clock(&linkClock) {}
  // Closes both handles if they are valid.
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  HidPlatform* platform;
  Clock* clock;
  HidHandle hWrite = INVALID_HID_HANDLE;  // synchronous writes, attribute and capability queries
  HidHandle hRead = INVALID_HID_HANDLE;   // reads with a time-out
  std::uint16_t inputLen = 0;             // report-ID byte counted
  std::uint16_t outputLen = 0;            // report-ID byte counted
  std::uint16_t reportedInputLen = 0;     // receives inputLen through the open's out-parameter
  std::uint16_t reportedOutputLen = 0;    // receives outputLen through the open's out-parameter
  bool connected = false;                 // result of the last open attempt; set by the callers
};

// Opens the first present interface, in the platform's order, whose vendor and product ID match
// and on which both handles open, looking at no more than MAX_INTERFACES interfaces. Succeeds at
// once, without comparing IDs, when both handles are already valid. Interfaces whose input or
// output report is longer than REPORT_BUFFER_SIZE are passed over.
// errno: EINVAL when an out-parameter is missing (the link is then untouched), otherwise 0 on entry
// and whatever the platform leaves.
bool OpenHidDevice(DeviceLink& link, std::uint16_t vendorId, std::uint16_t productId,
                   std::uint16_t* inputLenOut, std::uint16_t* outputLenOut);

// Reads one input report into `buffer` (report ID in byte 0), waiting at most READ_TIMEOUT_MS.
// Returns the byte count; -1 when nothing arrived in time; 0 when the link is closed, the wait
// failed or the device is gone (at once, without waiting).
std::int32_t ReadInputReport(DeviceLink& link, ReportBuffer& buffer);

// Writes the first outputLen bytes of `report`. False when the link has no valid write handle, no
// output length, or the write failed or wrote nothing.
bool WriteOutputReport(DeviceLink& link, const ReportBuffer& report);

// Clears the reported lengths and `connected`, closes both handles. inputLen and outputLen stay.
void CloseDevice(DeviceLink& link);
// CloseDevice when `connected` is set; nothing at all otherwise.
void CloseDeviceIfConnected(DeviceLink& link);
// Closes a valid handle and sets it to INVALID_HID_HANDLE; a null or invalid handle is left alone.
void CloseHandleIfValid(HidPlatform& platform, HidHandle& handle);

}  // namespace torv
