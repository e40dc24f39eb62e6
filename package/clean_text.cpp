/*
 * Scans text one UTF-8 sequence at a time and reports the first fault as a phrase that fits after
 * a subject, with byte positions counted from 1. Both public checks share one loop and differ only
 * in which control characters they let through; malformed UTF-8 is refused in either.
 */
#include "package/clean_text.h"

#include <cstdint>
#include <cstdio>

namespace torv::package {
namespace {

// Length of the well-formed UTF-8 sequence at text[at] and its code point; 0 when it is not one.
std::size_t DecodeOne(std::string_view text, std::size_t at, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80U) {
    codePoint = lead;
    return 1;
  }
  // C0 and C1 are left out because they could only start overlong forms; leads above F4 would pass
  // U+10FFFF.
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
    minimum = 0x80;
    codePoint = lead & 0x1FU;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    minimum = 0x800;
    codePoint = lead & 0x0FU;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    minimum = 0x10000;
    codePoint = lead & 0x07U;
  } else {
    return 0;
  }
  // The caller keeps at below text.size(), so the subtraction cannot wrap.
  if (length > text.size() - at) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0U) != 0x80U) {
      return 0;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
    codePoint = (codePoint << 6U) | (byte(at + i) & 0x3FU);
  }
  // E0 80 80 has the right shape but decodes to 0, below the three-byte minimum 0x800, so it is
  // refused as overlong.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return length;
}

enum class Controls { kRefuse, kAllowTab, kAllowAll };

std::string Fault(std::string_view text, Controls controls) {
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t codePoint = 0;
    const std::size_t length = DecodeOne(text, at, codePoint);
    char buffer[80];
    if (length == 0) {
      std::snprintf(buffer, sizeof buffer, "is not valid UTF-8 (byte 0x%02X at byte %zu)",
                    static_cast<unsigned>(static_cast<std::uint8_t>(text[at])), at + 1);
      return buffer;
    }
    const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
    const bool allowed =
        controls == Controls::kAllowAll || (controls == Controls::kAllowTab && codePoint == U'\t');
    if (control && !allowed) {
      std::snprintf(buffer, sizeof buffer, "has a control character (U+%04X) at byte %zu",
                    static_cast<unsigned>(codePoint), at + 1);
      return buffer;
    }
    at += length;
  }
  return {};
}

}  // namespace

std::string CleanTextFault(std::string_view text, bool allowTab) {
  return Fault(text, allowTab ? Controls::kAllowTab : Controls::kRefuse);
}

std::string Utf8Fault(std::string_view text) { return Fault(text, Controls::kAllowAll); }

}  // namespace torv::package
