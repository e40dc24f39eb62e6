/*
 * Decodes UTF-8 that comes from outside and mends, shortens, checks or quotes it. Utf8Sequence
 * measures one sequence, NextCharacter decodes it and moves the position, and the loops that mend,
 * cut and scan text run on that, so they agree on what is broken. Each step moves at least one
 * byte, so those loops end. A scan leaves its finding in a TextFault, which DescribeTextFault puts
 * into words. EchoText decodes nothing and works byte by byte. The functions share constants but
 * no changing state.
 */
#include "text/outside_text.h"

#include <algorithm>
#include <vector>

namespace torv {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Doesn't check its argument; callers pass decoded characters or constants. U+2026 falls in the
// three-byte range and becomes E2 80 A6.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0U | (c >> 6U));
    out += static_cast<char>(0x80U | (c & 0x3FU));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0U | (c >> 12U));
    out += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (c & 0x3FU));
  } else {
    out += static_cast<char>(0xF0U | (c >> 18U));
    out += static_cast<char>(0x80U | ((c >> 12U) & 0x3FU));
    out += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (c & 0x3FU));
  }
}

constexpr char32_t kReplacement = U'\uFFFD';

}  // namespace

// `at` must be inside the text. `subpart` is written only when the result is 0.
std::size_t Utf8Sequence(std::string_view text, std::size_t at, std::size_t& subpart) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The second byte's range rules out overlong forms (E0, F0), surrogates (ED) and code points
  // past U+10FFFF (F4); 80..C1 and F5..FF never lead.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    subpart = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // The text ends too early: the k bytes read so far were good, so they form the subpart. E2 82
    // at the end gives 2.
    if (at + k >= text.size()) {
      subpart = k;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(text[at + k]);
    // Only the second byte has the narrowed range; later ones may be 80 to BF. For ED A0 the check
    // fails at k = 1, so the subpart is ED alone.
    if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
      subpart = k;
      return 0;
    }
  }
  return length;
}

std::optional<char32_t> NextCharacter(std::string_view text, std::size_t& at) {
  std::size_t subpart = 0;
  const std::size_t length = Utf8Sequence(text, at, subpart);
  if (length == 0) {
    at += subpart;
    return std::nullopt;
  }
  // Indexed by length, to strip the marker bits from the lead byte. For E2 82 AC, 02 grows to 82
  // and then to 20AC (hex), which is U+20AC.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(text[at]) & kLeadMask[length];
  for (std::size_t k = 1; k < length; ++k) c = (c << 6U) | (static_cast<unsigned char>(text[at + k]) & 0x3FU);
  at += length;
  return c;
}

bool NeverShown(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x200E || c == 0x200F || c == 0x061C;
}

std::string ShowableText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit + 3));
  std::string piece;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const std::optional<char32_t> c = NextCharacter(text, at);
    piece.clear();
    // A line break is kept: it is how a text of several lines is told (each output escapes it).
    if (c && (!NeverShown(*c) || *c == '\n')) {
      piece.assign(text.substr(from, at - from));
    } else {
      AppendUtf8(piece, kReplacement);
    }
    // The piece is measured after mending, so one broken byte counts as the three bytes of U+FFFD.
    // The dots come on top of `limit`.
    if (out.size() + piece.size() > limit) {
      out += "...";
      break;
    }
    out += piece;
  }
  return out;
}

std::string ShownText(std::string_view text, std::size_t limit) {
  // The whole text is decoded first, because the tail can't be found until the number of
  // characters is known.
  std::vector<char32_t> characters;
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<char32_t> c = NextCharacter(text, at);
    characters.push_back(!c ? kReplacement : NeverShown(*c) ? U'?' : *c);
  }
  std::string out;
  if (characters.size() <= limit) {
    for (const char32_t c : characters) AppendUtf8(out, c);
    return out;
  }
  // Without this, `limit - 1` would wrap round to a huge number.
  if (limit == 0) return out;
  // One place goes to U+2026 and the tail gets the odd one: with a limit of 6, "ABCDEFGH" keeps
  // "AB" and "FGH".
  const std::size_t head = (limit - 1) / 2;
  const std::size_t tail = limit - 1 - head;
  for (std::size_t i = 0; i < head; ++i) AppendUtf8(out, characters[i]);
  AppendUtf8(out, U'\u2026');
  for (std::size_t i = characters.size() - tail; i < characters.size(); ++i) AppendUtf8(out, characters[i]);
  return out;
}

std::size_t ScanShowableText(std::string_view text, TextFault& fault) {
  // Cleared first, so a fault object can be used again and reads kNone after a clean text.
  fault = TextFault{};
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const std::optional<char32_t> c = NextCharacter(text, at);
    if (!c) {
      fault.kind = TextFault::Kind::kNotUtf8;
      fault.byte = from + 1;
      fault.value = static_cast<std::uint8_t>(text[from]);
      return characters;
    }
    if (NeverShown(*c)) {
      fault.kind = TextFault::Kind::kControl;
      fault.character = characters + 1;
      fault.codePoint = *c;
      return characters;
    }
    ++characters;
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
      // The highest character NeverShown names is U+2069, which fits too. `shift` is signed so
      // that it can drop below zero and end the loop.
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
  for (std::size_t i = 0; i < text.size() && i < maxBytes; ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    // The backslash is escaped too, so a literal \x07 in the text can't be mistaken for an escaped
    // byte. `maxBytes` counts input bytes, each of which may take four characters.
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
