// Whether a text given to us can be shown as it is: in a title bar, on a station tile, in a record.
// The customization tool's titles and the station's slot labels are both checked here, so that the
// two refuse the same texts with the same reasons.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torv {

struct TextFault {
  enum class Kind { kNone, kNotUtf8, kControl };
  Kind kind = Kind::kNone;
  std::size_t byte = 0;       // kNotUtf8: where the broken sequence starts, counted from 1
  std::uint8_t value = 0;     // kNotUtf8: its first byte
  std::size_t character = 0;  // kControl: which character, counted from 1
  char32_t codePoint = 0;     // kControl: the character
};

// Reads `text` as UTF-8 up to its first fault: a sequence that is not well-formed (truncated,
// overlong, a surrogate, beyond U+10FFFF, a stray continuation byte) or a control character (C0,
// DEL, C1). Returns the characters read before the fault (all of them when there is none) and
// leaves the fault, if any, in `fault`.
std::size_t ScanShowableText(std::string_view text, TextFault& fault);

// "is not valid UTF-8 (byte 0xE9 at byte 4)", "has a control character (U+0007) at character 5";
// empty for no fault. The caller puts the subject in front.
std::string DescribeTextFault(const TextFault& fault);

// Outside input as a message may quote it: at most `maxBytes` of it, then "...", and every byte
// outside printable ASCII as \xNN, so that no quoted text can work the terminal.
std::string EchoText(std::string_view text, std::size_t maxBytes = 64);

}  // namespace torv
