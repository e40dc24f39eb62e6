// A bare host for the emulator's own tests: builds requests from the byte tables and exchanges
// them over the platform seam, with no tag or length logic of its own, so tests see exactly what
// the device sent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/hid_platform.h"

namespace torv::sim {

using Bytes = std::vector<std::uint8_t>;

// Requests, host layout (report ID 0 in byte 0), `length` bytes, zero-filled.
Bytes RegisterReadRequest(std::uint8_t tag, std::uint32_t address, std::size_t length = 65);
Bytes RegisterWriteRequest(std::uint8_t tag, std::uint32_t address, std::uint32_t value, std::size_t length = 65);
Bytes I2cReadRequest(std::uint8_t tag, std::uint16_t address, std::uint8_t count, std::size_t length = 65);
Bytes I2cWriteRequest(std::uint8_t tag, std::uint16_t address, std::initializer_list<std::uint8_t> data,
                      std::size_t length = 65);
Bytes MtpModeRequest(std::uint8_t tag, std::uint8_t mode, std::size_t length = 65);
Bytes MtpReadRequest(std::uint8_t tag, std::uint16_t address, std::uint8_t count, std::size_t length = 65);
Bytes MtpWriteRequest(std::uint8_t tag, std::uint16_t address, const Bytes& data, std::size_t length = 65);
Bytes ControlRequest(std::uint8_t tag, std::uint8_t subCode, std::size_t length = 65);

class RawHost {
 public:
  struct Answer {
    IoStatus status = IoStatus::kError;
    Bytes bytes;  // host side: report ID in byte 0
    std::uint8_t Byte(std::size_t index) const { return index < bytes.size() ? bytes[index] : std::uint8_t{0}; }
    std::uint32_t Le32(std::size_t index) const;
  };

  // Opens a write and a read handle on `path`; Ok() tells whether both opened.
  RawHost(HidPlatform& platform, const std::string& path);
  ~RawHost();
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;

  bool Ok() const { return IsValidHandle(write_) && IsValidHandle(read_); }
  HidHandle WriteHandle() const { return write_; }
  HidHandle ReadHandle() const { return read_; }

  IoResult Send(const Bytes& request);
  Answer Receive(std::uint32_t timeoutMs = 5000, std::size_t capacity = 128);
  // Send, then Receive.
  Answer Exchange(const Bytes& request, std::uint32_t timeoutMs = 5000);

 private:
  HidPlatform& platform_;
  HidHandle write_ = INVALID_HID_HANDLE;
  HidHandle read_ = INVALID_HID_HANDLE;
};

}  // namespace torv::sim
