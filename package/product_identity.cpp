/*
 * Turns USB IDs, hex numbers and memory names into text and back, and checks a product's four USB
 * identities. The parsers return an empty optional for malformed text, and both number parsers end
 * in the same digit loop. The functions share no state, so they can be called in any order.
 */
#include "package/product_identity.h"

#include <cstdio>

namespace torv::package {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accumulates four bits per digit, so "7A51" grows through 0x7, 0x7A and 0x7A5 to 0x7A51. A 32-bit
// result has room for eight digits, which bounds a sensible maxDigits.
std::optional<unsigned> ParseDigits(std::string_view text, std::size_t minDigits, std::size_t maxDigits) {
  if (text.size() < minDigits || text.size() > maxDigits) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = (value << 4U) | static_cast<unsigned>(digit);
  }
  return value;
}

}  // namespace

std::string FormatUsbId(UsbId id) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(id.vendor),
                static_cast<unsigned>(id.product));
  return text;
}

std::optional<UsbId> ParseUsbId(std::string_view text) {
  // The length test comes first because it makes reading text[4] and taking both substrings valid.
  if (text.size() != 9 || text[4] != ':') {
    return std::nullopt;
  }
  const auto vendor = ParseDigits(text.substr(0, 4), 4, 4);
  const auto product = ParseDigits(text.substr(5), 4, 4);
  if (!vendor || !product) {
    return std::nullopt;
  }
  // Exactly four digits give at most 0xFFFF, so neither cast loses bits.
  return UsbId{static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*product)};
}

std::string FormatHex(unsigned value, int digits) {
  char text[16];
  // The width is a minimum: 0xC5 with 4 digits gives "0x00C5", while a longer value keeps all its
  // digits.
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::optional<unsigned> ParseHex(std::string_view text, std::size_t maxDigits) {
  // A bare "0x" passes here and is refused by the one-digit minimum below.
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  return ParseDigits(text.substr(2), 1, maxDigits);
}

const char* MemoryName(MemoryKind memory) { return memory == MemoryKind::kMtp ? "MTP" : "I2C"; }

std::optional<MemoryKind> ParseMemory(std::string_view text) {
  if (text == "MTP") return MemoryKind::kMtp;
  if (text == "I2C") return MemoryKind::kI2c;
  return std::nullopt;
}

// The first match in table order supplies the name, a string literal that outlives the call.
// Without a match `which` is left untouched.
bool HasUsbId(const ProductIdentity& identity, UsbId id, const char** which) {
  const struct {
    const UsbId& id;
    const char* name;
  } identities[] = {{identity.normalFirmware, "normal firmware"},
                    {identity.loader, "loader"},
                    {identity.updateModeA, "update mode A"},
                    {identity.updateModeB, "update mode B"}};
  for (const auto& candidate : identities) {
    if (candidate.id == id) {
      if (which != nullptr) *which = candidate.name;
      return true;
    }
  }
  return false;
}

std::string IdentityFault(const ProductIdentity& identity) {
  const struct {
    const UsbId& id;
    const char* name;
  } identities[] = {{identity.normalFirmware, "normalFirmware"},
                    {identity.loader, "loader"},
                    {identity.updateModeA, "updateModeA"},
                    {identity.updateModeB, "updateModeB"}};
  for (const auto& each : identities) {
    // A default-constructed UsbId is 0:0, so an identity left unset is caught here, before the
    // comparisons.
    if (each.id.vendor == 0 || each.id.product == 0) {
      return std::string("the USB identity ") + each.name + " has a zero vendor or product ID";
    }
  }
  if (identity.normalFirmware == identity.updateModeA || identity.normalFirmware == identity.updateModeB ||
      identity.normalFirmware == identity.loader) {
    return "the normal firmware's USB identity " + FormatUsbId(identity.normalFirmware) +
           " is also the loader's or an update mode's; a unit could not be told from one in update mode";
  }
  // Comparing the loader with both modes also makes the modes' vendors equal to each other.
  if (identity.loader.vendor != identity.updateModeA.vendor ||
      identity.loader.vendor != identity.updateModeB.vendor) {
    return "the loader and the update modes have different vendor IDs; they are the chip's and share its "
           "vendor";
  }
  return {};
}

}  // namespace torv::package
