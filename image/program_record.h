// The program record: the built-in image together with the product identity it is for, laid out
// so that a tool can find both in a program file (torv-package create --from-program). The program
// itself reads only the image part; the identity constants stay compiled in where they are used.
//
// Layout: marker text, a zero, the layout version, the identity (little-endian fields, below), then
// the EMBEDDED_IMAGE_SIZE image bytes. Only byte arrays, so the struct has no padding.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/image_tags.h"

namespace torv {

// Printable and unlike anything else, so that it appears in a program file exactly once.
inline constexpr std::string_view PROGRAM_RECORD_MARKER = "<<torv program record 8Vn3!Qc5@Lw1>>";
inline constexpr std::uint8_t PROGRAM_RECORD_VERSION = 1;

// Memory kinds as the record stores them.
inline constexpr std::uint8_t PROGRAM_MEMORY_MTP = 0;
inline constexpr std::uint8_t PROGRAM_MEMORY_I2C = 1;

// Offsets inside the identity block.
inline constexpr std::size_t RECORD_VERSION = 0;
inline constexpr std::size_t RECORD_PRODUCT_VID = 1;
inline constexpr std::size_t RECORD_PRODUCT_PID = 3;
inline constexpr std::size_t RECORD_CHIP_VID = 5;
inline constexpr std::size_t RECORD_LOADER_PID = 7;
inline constexpr std::size_t RECORD_UPDATE_PID_A = 9;
inline constexpr std::size_t RECORD_UPDATE_PID_B = 11;
inline constexpr std::size_t RECORD_CHIP_ID = 13;
inline constexpr std::size_t RECORD_CHIP_REV = 15;
inline constexpr std::size_t RECORD_CUSTOMER_ID = 16;
inline constexpr std::size_t RECORD_MEMORY = 18;
inline constexpr std::size_t RECORD_IDENTITY_SIZE = 19;

inline constexpr std::size_t RECORD_MARKER_SIZE = PROGRAM_RECORD_MARKER.size() + 1;

struct ProgramRecord {
  std::array<std::uint8_t, RECORD_MARKER_SIZE> marker;
  std::array<std::uint8_t, RECORD_IDENTITY_SIZE> identity;
  std::array<std::uint8_t, EMBEDDED_IMAGE_SIZE> image;
};
static_assert(sizeof(ProgramRecord) == RECORD_MARKER_SIZE + RECORD_IDENTITY_SIZE + EMBEDDED_IMAGE_SIZE);
inline constexpr std::size_t RECORD_IMAGE_OFFSET = RECORD_MARKER_SIZE + RECORD_IDENTITY_SIZE;

struct ProgramRecordIdentity {
  std::uint16_t productVid;
  std::uint16_t productPid;
  std::uint16_t chipVid;
  std::uint16_t loaderPid;
  std::uint16_t updatePidA;
  std::uint16_t updatePidB;
  std::uint16_t chipId;
  std::uint8_t chipRev;
  std::uint16_t customerId;  // the customer identifier an unpatched program expects
  std::uint8_t memory;
};

// consteval: the marker exists in the program only inside the record, never as a constant of its own.
consteval std::array<std::uint8_t, RECORD_MARKER_SIZE> MakeProgramRecordMarker() {
  std::array<std::uint8_t, RECORD_MARKER_SIZE> marker{};
  for (std::size_t i = 0; i < PROGRAM_RECORD_MARKER.size(); ++i) {
    marker[i] = static_cast<std::uint8_t>(PROGRAM_RECORD_MARKER[i]);
  }
  return marker;
}

// For readers: the marker and its zero with every bit inverted. A reader turns it back at run time, so
// that its own file holds no copy of the marker for a search to find.
consteval std::array<std::uint8_t, RECORD_MARKER_SIZE> InvertedProgramRecordMarker() {
  std::array<std::uint8_t, RECORD_MARKER_SIZE> inverted = MakeProgramRecordMarker();
  for (std::uint8_t& byte : inverted) {
    byte = static_cast<std::uint8_t>(~byte);
  }
  return inverted;
}

consteval std::array<std::uint8_t, RECORD_IDENTITY_SIZE> MakeProgramRecordIdentity(
    const ProgramRecordIdentity& id) {
  std::array<std::uint8_t, RECORD_IDENTITY_SIZE> block{};
  const auto put16 = [&block](std::size_t at, std::uint16_t value) {
    block[at] = static_cast<std::uint8_t>(value & 0xFFU);
    block[at + 1] = static_cast<std::uint8_t>(value >> 8U);
  };
  block[RECORD_VERSION] = PROGRAM_RECORD_VERSION;
  put16(RECORD_PRODUCT_VID, id.productVid);
  put16(RECORD_PRODUCT_PID, id.productPid);
  put16(RECORD_CHIP_VID, id.chipVid);
  put16(RECORD_LOADER_PID, id.loaderPid);
  put16(RECORD_UPDATE_PID_A, id.updatePidA);
  put16(RECORD_UPDATE_PID_B, id.updatePidB);
  put16(RECORD_CHIP_ID, id.chipId);
  block[RECORD_CHIP_REV] = id.chipRev;
  put16(RECORD_CUSTOMER_ID, id.customerId);
  block[RECORD_MEMORY] = id.memory;
  return block;
}

// Reads an identity block; false when its layout version is not one this build knows.
constexpr bool ReadProgramRecordIdentity(const std::array<std::uint8_t, RECORD_IDENTITY_SIZE>& block,
                                         ProgramRecordIdentity& id) {
  if (block[RECORD_VERSION] != PROGRAM_RECORD_VERSION) {
    return false;
  }
  const auto get16 = [&block](std::size_t at) {
    return static_cast<std::uint16_t>(block[at] | (block[at + 1] << 8U));
  };
  id.productVid = get16(RECORD_PRODUCT_VID);
  id.productPid = get16(RECORD_PRODUCT_PID);
  id.chipVid = get16(RECORD_CHIP_VID);
  id.loaderPid = get16(RECORD_LOADER_PID);
  id.updatePidA = get16(RECORD_UPDATE_PID_A);
  id.updatePidB = get16(RECORD_UPDATE_PID_B);
  id.chipId = get16(RECORD_CHIP_ID);
  id.chipRev = block[RECORD_CHIP_REV];
  id.customerId = get16(RECORD_CUSTOMER_ID);
  id.memory = block[RECORD_MEMORY];
  return true;
}

}  // namespace torv
