// The product a firmware image is for: the USB identities the unit shows (running its normal
// firmware, as the chip's loader, in update mode), the chip it must have, the customer identifier
// its image carries and the memory it is written to. Every field is required: a package never
// leaves one open, so no field matches "anything".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torv::package {

struct UsbId {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  friend bool operator==(const UsbId&, const UsbId&) = default;
};

enum class MemoryKind { kMtp, kI2c };

struct ProductIdentity {
  UsbId normalFirmware;
  UsbId loader;
  UsbId updateModeA;
  UsbId updateModeB;
  std::uint16_t chipId = 0;
  std::uint8_t chipRevision = 0;
  std::uint16_t customerId = 0;
  MemoryKind memory = MemoryKind::kMtp;
  friend bool operator==(const ProductIdentity&, const ProductIdentity&) = default;
};

// "1209:0006", lower-case as the records write it.
std::string FormatUsbId(UsbId id);
// Exactly VVVV:PPPP, hexadecimal digits of either case.
std::optional<UsbId> ParseUsbId(std::string_view text);
// "0x7A51"; "0x02" for a revision; "0x00C5" for a customer identifier.
std::string FormatHex(unsigned value, int digits);
// "0x" then 1 to maxDigits hexadecimal digits.
std::optional<unsigned> ParseHex(std::string_view text, std::size_t maxDigits);
// "MTP" or "I2C", the names the records use.
const char* MemoryName(MemoryKind memory);
std::optional<MemoryKind> ParseMemory(std::string_view text);

// Whether a vendor/product pair is one of the identity's four; which one in `which` when it is.
bool HasUsbId(const ProductIdentity& identity, UsbId id, const char** which = nullptr);

// Empty when the identity could be a product's; otherwise why not: a zero vendor or product ID, a
// normal-firmware identity equal to an update-mode one (a unit could not be told from one in update
// mode), or a loader and update mode of different vendors (the chip's identities share its vendor).
std::string IdentityFault(const ProductIdentity& identity);

}  // namespace torv::package
