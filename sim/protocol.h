// The device's side of the wire: decoding one output report of the host and laying out the input
// reports the device sends back. Offsets are host-side: host byte 0 is the report ID, so host byte N
// of an input report is data byte N-1 of what the device sends (the platform adds the ID byte).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace torv::sim {

// Longest report the emulator handles, report-ID byte counted.
inline constexpr std::size_t kMaxReportLength = 256;

namespace opcode {
inline constexpr std::uint8_t kI2cWrite = 0x11;
inline constexpr std::uint8_t kI2cRead = 0x12;
inline constexpr std::uint8_t kRegisterWrite = 0x21;
inline constexpr std::uint8_t kRegisterRead = 0x22;
inline constexpr std::uint8_t kMtpWrite = 0x41;
inline constexpr std::uint8_t kMtpRead = 0x42;
inline constexpr std::uint8_t kMtpMode = 0x43;
inline constexpr std::uint8_t kControl = 0xAB;
}  // namespace opcode

inline constexpr std::uint8_t kControlPrepareWrite = 0xCD;
inline constexpr std::uint8_t kControlRestart = 0xEF;
inline constexpr std::uint8_t kI2cControlRead = 0xE4;
inline constexpr std::uint8_t kI2cControlWrite = 0xA0;
inline constexpr std::uint8_t kI2cDeviceAddress = 0xA0;
inline constexpr std::uint8_t kI2cMaxLength = 8;

// Host-side offsets of the request fields.
namespace host {
inline constexpr std::size_t kReportId = 0;
inline constexpr std::size_t kTag = 1;
inline constexpr std::size_t kOpcode = 2;
inline constexpr std::size_t kRegisterAddress = 4;  // 4 bytes, little-endian
inline constexpr std::size_t kRegisterValue = 8;    // 4 bytes, little-endian
inline constexpr std::size_t kI2cControl = 3;
inline constexpr std::size_t kI2cDevice = 4;
inline constexpr std::size_t kAddressHigh = 5;
inline constexpr std::size_t kAddressLow = 6;
inline constexpr std::size_t kLength = 7;
inline constexpr std::size_t kWriteData = 8;
inline constexpr std::size_t kModeLow = 3;
inline constexpr std::size_t kModeHigh = 4;
inline constexpr std::size_t kControlCode = 3;
// Answer fields.
inline constexpr std::size_t kAnswerOpcode = 1;
inline constexpr std::size_t kAnswerTag = 2;
inline constexpr std::size_t kAnswerValue = 3;   // register value, 4 bytes little-endian
inline constexpr std::size_t kAnswerLength = 3;  // I2C (and MTP) transfer length
inline constexpr std::size_t kAnswerData = 4;    // I2C and MTP read data
}  // namespace host

// One output report as the device received it, normalised to the host layout (report ID in byte 0).
// Bytes past the report's end read as 0, so no field access can run out of bounds.
class Command {
 public:
  // `length` bytes as written by the host to a device with `outputLength`-byte output reports
  // (report ID counted). A write of exactly outputLength-1 bytes is the form without the report-ID
  // byte (what the device sees on the USB wire); any other length carries the ID in byte 0 and is
  // cut to outputLength. False (not a report for this device) for an empty report or a report ID
  // other than 0.
  static bool Decode(const std::uint8_t* report, std::size_t length, std::size_t outputLength,
                     Command& out);

  std::size_t Length() const { return length_; }  // host-side length, report ID counted
  std::uint8_t Byte(std::size_t hostIndex) const {
    return hostIndex < length_ ? bytes_[hostIndex] : std::uint8_t{0};
  }
  std::uint8_t Tag() const { return Byte(host::kTag); }
  std::uint8_t Opcode() const { return Byte(host::kOpcode); }
  std::uint32_t RegisterAddress() const { return Le32(host::kRegisterAddress); }
  std::uint32_t RegisterValue() const { return Le32(host::kRegisterValue); }
  std::uint16_t I2cAddress() const;
  std::uint8_t TransferLength() const { return Byte(host::kLength); }
  std::uint8_t MtpMode() const;
  std::uint16_t MtpAddress() const;  // bit 7 of the high byte is a mode flag, not address
  std::uint8_t ControlCode() const { return Byte(host::kControlCode); }
  // True for the commands the host sends without waiting for an answer.
  bool IsUnawaited() const;

 private:
  std::uint32_t Le32(std::size_t hostIndex) const;

  std::array<std::uint8_t, kMaxReportLength> bytes_{};
  std::size_t length_ = 0;
};

// One input report as the device sends it: data bytes only, the report ID is not part of it.
struct InputReport {
  std::uint64_t readyMs = 0;  // virtual time at which the host can read it
  std::uint16_t length = 0;   // data bytes
  std::array<std::uint8_t, kMaxReportLength - 1> data{};

  // Writes host byte N (data byte N-1); bytes outside the report are ignored.
  void SetHostByte(std::size_t hostIndex, std::uint8_t value) {
    if (hostIndex >= 1 && hostIndex <= length) data[hostIndex - 1] = value;
  }
  std::uint8_t HostByte(std::size_t hostIndex) const {
    return hostIndex >= 1 && hostIndex <= length ? data[hostIndex - 1] : std::uint8_t{0};
  }
  void SetHostLe32(std::size_t hostIndex, std::uint32_t value);
};

}  // namespace torv::sim
