// Text that comes from outside (labels, serial numbers, device texts, tags, titles): one UTF-8
// decoder, one set of characters that are never shown as they are, and the ways such text is checked,
// mended and cut. Every output (the ports-file check, the window, the page, the journal, the records)
// goes through here, so that one text looks and is refused the same everywhere.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>

namespace torv {

// The length of the well-formed UTF-8 sequence at `text[at]`; or 0 when the sequence there is
// ill-formed, with `subpart` set to the length of its maximal subpart (the lead byte and the
// continuation bytes that could still have begun a character), which one U+FFFD stands for.
std::size_t Utf8Sequence(std::string_view text, std::size_t at, std::size_t& subpart);

// The character at `text[at]`, moving `at` past it; none for an ill-formed sequence (then `at` moves
// past its maximal subpart).
std::optional<char32_t> NextCharacter(std::string_view text, std::size_t& at);

// Characters that are never shown as they are: the C0 controls, DEL, the C1 controls, and the marks
// that reorder or hide the text around them (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069).
bool NeverShown(char32_t c);

// `text` made fit to show, at most `limit` bytes: each ill-formed sequence becomes U+FFFD (one per
// maximal subpart), each never-shown character but the line break U+FFFD too, and text past the
// limit is cut at a character and ends in "...".
std::string ShowableText(std::string_view text, std::size_t limit = 512);

// At most `limit` characters of `text`, mended as ShowableText does but with '?' for a never-shown
// character; a longer one keeps its head and tail around U+2026 (the end of a serial number says as
// much as its start).
std::string ShownText(std::string_view text, std::size_t limit);

struct TextFault {
  enum class Kind { kNone, kNotUtf8, kControl };
  Kind kind = Kind::kNone;
  std::size_t byte = 0;       // kNotUtf8: where the broken sequence starts, counted from 1
  std::uint8_t value = 0;     // kNotUtf8: its first byte
  std::size_t character = 0;  // kControl: which character, counted from 1
  char32_t codePoint = 0;     // kControl: the character
};

// Reads `text` as UTF-8 up to its first fault: a sequence that is not well-formed (truncated,
// overlong, a surrogate, beyond U+10FFFF, a stray continuation byte) or a never-shown character
// (a control, or a mark that reorders the text). Returns the characters read before the fault (all of them when there is none) and
// leaves the fault, if any, in `fault`.
std::size_t ScanShowableText(std::string_view text, TextFault& fault);

// "is not valid UTF-8 (byte 0xE9 at byte 4)", "has a control character (U+0007) at character 5";
// empty for no fault. The caller puts the subject in front.
std::string DescribeTextFault(const TextFault& fault);

// Outside input as a message may quote it: at most `maxBytes` of it, then "...", and every byte
// outside printable ASCII as \xNN, so that no quoted text can work the terminal.
std::string EchoText(std::string_view text, std::size_t maxBytes = 64);

}  // namespace torv
