/*
 * Checks and quotes text from outside. ScanShowableText steps through the text with the strict
 * DecodeUtf8 and stops at the first fault, which DescribeTextFault turns into words. EchoText
 * works on bytes and does not decode, so it can also quote text that failed the scan.
 */
#include "app/tool/showable_text.h"

namespace torv {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Length of the UTF-8 sequence that starts text, with its code point in c; 0 when the sequence is
// not well-formed.
std::size_t DecodeUtf8(std::string_view text, char32_t& c) {
  // The cast matters where char is signed: byte 0xE9 would otherwise compare as negative. The text
  // must not be empty, which the loop in ScanShowableText ensures.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  // 0xC0 and 0xC1 could only start overlong forms and bytes above 0xF4 only values beyond
  // U+10FFFF, so no branch takes them.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
    c = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
    c = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
    c = lead & 0x07U;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) return 0;
    // Each continuation byte adds six bits: 0xC3 0xA9 starts with 3 and gives (3 << 6) | 0x29 =
    // 0xE9.
    c = (c << 6U) | (byte(i) & 0x3FU);
  }
  // The minimum catches overlong forms: 0xE0 0x80 0x80 decodes to 0, below 0x800.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::size_t ScanShowableText(std::string_view text, TextFault& fault) {
  fault = TextFault{};
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = DecodeUtf8(text.substr(at), c);
    if (length == 0) {
      fault.kind = TextFault::Kind::kNotUtf8;
      fault.byte = at + 1;
      fault.value = static_cast<std::uint8_t>(text[at]);
      return characters;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      fault.kind = TextFault::Kind::kControl;
      fault.character = characters + 1;
      fault.codePoint = c;
      return characters;
    }
    ++characters;
    at += length;
  }
  return characters;
}

std::string DescribeTextFault(const TextFault& fault) {
  switch (fault.kind) {
    case TextFault::Kind::kNone:
      break;
    case TextFault::Kind::kNotUtf8: {
      std::string text = "is not valid UTF-8 (byte 0x";
      text += kHexDigits[(fault.value >> 4U) & 0xFU];
      text += kHexDigits[fault.value & 0xFU];
      return text + " at byte " + std::to_string(fault.byte) + ")";
    }
    case TextFault::Kind::kControl: {
      // Control characters are below U+00A0: four digits always suffice.
      std::string text = "has a control character (U+";
      // Takes the four hex digits from the highest down, so code point 7 prints as 0007.
      for (int shift = 12; shift >= 0; shift -= 4) {
        text +=
            kHexDigits[(static_cast<std::uint32_t>(fault.codePoint) >> static_cast<unsigned>(shift)) & 0xFU];
      }
      return text + ") at character " + std::to_string(fault.character);
    }
  }
  return {};
}

std::string EchoText(std::string_view text, std::size_t maxBytes) {
  std::string echo;
  // maxBytes limits the input, not the result: each byte may grow to four characters. The
  // backslash is escaped as \x5C, so an escape in the echo cannot be confused with the same
  // characters in the input.
  for (std::size_t i = 0; i < text.size() && i < maxBytes; ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      echo += static_cast<char>(byte);
    } else {
      echo += "\\x";
      echo += kHexDigits[(byte >> 4U) & 0xFU];
      echo += kHexDigits[byte & 0xFU];
    }
  }
  if (text.size() > maxBytes) echo += "...";
  return echo;
}

}  // namespace torv
