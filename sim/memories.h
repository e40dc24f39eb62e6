// The device's storage: the 32-bit register file, the external I2C EEPROM and the internal MTP with
// its modes. Addresses wrap inside each memory, so no access can leave its array.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

namespace torv::sim {

inline constexpr std::size_t kEepromSize = std::size_t{32} * 1024;
inline constexpr std::size_t kMtpSize = std::size_t{32} * 1024;
inline constexpr std::size_t kMtpQuarter = kMtpSize / 4;
inline constexpr std::uint8_t kErasedByte = 0xFF;

namespace reg {
inline constexpr std::uint32_t kChipInfo0 = 0x80007C00;
inline constexpr std::uint32_t kChipInfo2 = 0x80007C08;
inline constexpr std::uint32_t kChipRevision = 0x80007C10;
inline constexpr std::uint32_t kChipId = 0x80007C14;
inline constexpr std::uint32_t kEepromControl = 0x80004000;  // bit 16: I2C write enable
inline constexpr std::uint32_t kEepromProtect = 0x80004004;   // bit 0: write-protect released
inline constexpr std::uint32_t kMtpStatus = 0x80000080;       // reads the current MTP mode
inline constexpr std::uint32_t kMtpControl = 0x80000084;
}  // namespace reg

// Plain 32-bit registers: unknown addresses read 0, every write is kept.
class RegisterFile {
 public:
  std::uint32_t Read(std::uint32_t address) const;
  void Write(std::uint32_t address, std::uint32_t value) { values_[address] = value; }
  void Clear() { values_.clear(); }

 private:
  std::map<std::uint32_t, std::uint32_t> values_;
};

class Eeprom {
 public:
  Eeprom() { bytes_.fill(kErasedByte); }
  void Read(std::uint16_t address, std::uint8_t* out, std::size_t length) const;
  void Write(std::uint16_t address, const std::uint8_t* data, std::size_t length);
  std::array<std::uint8_t, kEepromSize>& Bytes() { return bytes_; }
  const std::array<std::uint8_t, kEepromSize>& Bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kEepromSize> bytes_{};
};

namespace mtp_mode {
inline constexpr std::uint8_t kIdle = 0x00;
inline constexpr std::uint8_t kRead = 0x01;
inline constexpr std::uint8_t kWrite = 0x04;
}  // namespace mtp_mode

// MTP memory. Programming only clears bits (new = old AND data), as in flash, so a write over an
// unerased cell shows up in the read-back. Erase step 0x12, 0x22, 0x42, 0x82 erases quarter 0, 1,
// 2, 3 (8 KiB each) to 0xFF at once. Writes take effect only in write mode (0x04); reads return the
// cells in read mode (0x01) and zeros in any other mode.
class MtpMemory {
 public:
  MtpMemory() { bytes_.fill(kErasedByte); }
  void SetMode(std::uint8_t mode);
  std::uint8_t Mode() const { return mode_; }
  // False when the memory is not in write mode (nothing changes).
  bool Program(std::uint16_t address, const std::uint8_t* data, std::size_t length);
  void Read(std::uint16_t address, std::uint8_t* out, std::size_t length) const;
  // How many times each quarter has been erased.
  unsigned EraseCount(std::size_t quarter) const { return quarter < 4 ? eraseCounts_[quarter] : 0U; }
  std::array<std::uint8_t, kMtpSize>& Bytes() { return bytes_; }
  const std::array<std::uint8_t, kMtpSize>& Bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kMtpSize> bytes_{};
  std::array<unsigned, 4> eraseCounts_{};
  std::uint8_t mode_ = mtp_mode::kIdle;
};

}  // namespace torv::sim
