/*
 * Normalises received reports to one host-side layout, so the field decoders need not know which
 * form arrived, and writes 32-bit values into answers.
 */
#include "sim/protocol.h"

#include <algorithm>

namespace torv::sim {

bool Command::Decode(const std::uint8_t* report, std::size_t length, std::size_t outputLength,
                     Command& out) {
  // Cleared first, so a failed decode leaves an empty command rather than old fields.
  out.bytes_.fill(0);
  out.length_ = 0;
  if (report == nullptr || length == 0 || outputLength < 2 || outputLength > kMaxReportLength) {
    return false;
  }
  if (length == outputLength - 1) {
    // USB form: the report ID was stripped on the way.
    std::copy_n(report, length, out.bytes_.begin() + 1);
  } else {
    if (report[0] != 0) return false;
    std::copy_n(report, std::min(length, outputLength), out.bytes_.begin());
  }
  // The full length holds even for a short report, whose missing fields read 0. With outputLength
  // 65, 64 bytes land at 1 to 64.
  out.length_ = outputLength;
  return true;
}

std::uint16_t Command::I2cAddress() const {
  return static_cast<std::uint16_t>(Byte(host::kAddressHigh) << 8 | Byte(host::kAddressLow));
}

// Each byte carries one nibble: 0x02 and 0x01 give 0x12.
std::uint8_t Command::MtpMode() const {
  return static_cast<std::uint8_t>((Byte(host::kModeLow) & 0x0F) | (Byte(host::kModeHigh) & 0x0F) << 4);
}

// High byte 0x85 and low byte 0x10 give 0x0510.
std::uint16_t Command::MtpAddress() const {
  return static_cast<std::uint16_t>((Byte(host::kAddressHigh) & 0x7F) << 8 | Byte(host::kAddressLow));
}

bool Command::IsUnawaited() const {
  return Opcode() == opcode::kControl || (Opcode() == opcode::kMtpMode && MtpMode() == 0);
}

std::uint32_t Command::Le32(std::size_t hostIndex) const {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(Byte(hostIndex + i)) << (8 * i);
  return value;
}

void InputReport::SetHostLe32(std::size_t hostIndex, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) SetHostByte(hostIndex + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace torv::sim
