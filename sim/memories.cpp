/*
 * Implements reads and writes of the emulated storage. Block accesses go byte by byte through
 * Wrap, so a transfer may run over the end and continue at address 0, while the MTP's current mode
 * decides whether its cells can be read or programmed.
 */
#include "sim/memories.h"

#include <algorithm>

namespace torv::sim {

namespace {
// The sum is a size_t, so it does not overflow at 16 bits: 0x7FFF + 2 gives 0x8001 and wraps to 1.
constexpr std::size_t Wrap(std::size_t address, std::size_t size) { return address % size; }
}  // namespace

std::uint32_t RegisterFile::Read(std::uint32_t address) const {
  const auto it = values_.find(address);
  return it == values_.end() ? 0U : it->second;
}

void Eeprom::Read(std::uint16_t address, std::uint8_t* out, std::size_t length) const {
  for (std::size_t i = 0; i < length; ++i) out[i] = bytes_[Wrap(address + i, kEepromSize)];
}

void Eeprom::Write(std::uint16_t address, const std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) bytes_[Wrap(address + i, kEepromSize)] = data[i];
}

void MtpMemory::SetMode(std::uint8_t mode) {
  mode_ = mode;
  std::size_t quarter = 0;
  switch (mode) {
    case 0x12: quarter = 0; break;
    case 0x22: quarter = 1; break;
    case 0x42: quarter = 2; break;
    case 0x82: quarter = 3; break;
    // Other modes are still stored, but erase nothing.
    default: return;
  }
  // Quarter 2, for example, covers 0x4000 to 0x5FFF.
  const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(quarter * kMtpQuarter);
  std::fill_n(first, kMtpQuarter, kErasedByte);
  ++eraseCounts_[quarter];
}

bool MtpMemory::Program(std::uint16_t address, const std::uint8_t* data, std::size_t length) {
  if (mode_ != mtp_mode::kWrite) return false;
  // Writing 0x5A and then 0x0F without an erase leaves 0x0A.
  for (std::size_t i = 0; i < length; ++i) bytes_[Wrap(address + i, kMtpSize)] &= data[i];
  return true;
}

void MtpMemory::Read(std::uint16_t address, std::uint8_t* out, std::size_t length) const {
  for (std::size_t i = 0; i < length; ++i) {
    out[i] = mode_ == mtp_mode::kRead ? bytes_[Wrap(address + i, kMtpSize)] : std::uint8_t{0};
  }
}

}  // namespace torv::sim
