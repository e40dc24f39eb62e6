// The hexadecimal parsing of the identifier boxes on any text, cut at any length.
#include <memory>
#include <string_view>

#include "fuzz/fuzz_targets.h"
#include "update/update_engine.h"

namespace torv::fuzz {

namespace {

// What the box's text means, written out plainly: blanks and tabs, an optional 0x before a digit,
// then hexadecimal digits up to the first other character, kept modulo 2^32.
std::uint32_t Meaning(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return 0;
  constexpr std::string_view kDigits = "0123456789abcdef0123456789ABCDEF";
  auto digit = [&](std::size_t at) { return at < text.size() ? kDigits.find(text[at]) : std::string_view::npos; };
  if (text.substr(i, 2) == "0x" || text.substr(i, 2) == "0X") {
    if (digit(i + 2) != std::string_view::npos) i += 2;
  }
  std::uint32_t value = 0;
  for (; digit(i) != std::string_view::npos; ++i) value = value * 16U + static_cast<std::uint32_t>(digit(i) % 16U);
  return value;
}

}  // namespace

int HexText(const std::uint8_t* data, std::size_t size) {
  // Exactly `size` characters with no terminating zero: the parse must stop at its limit.
  const std::unique_ptr<char[]> text(new char[size]);
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(data[i]);
  const std::string_view whole(text.get(), size);
  for (std::size_t limit = 0; limit <= size; limit += 1 + limit / 3) {
    TORV_FUZZ_CHECK(ParseHexText(text.get(), limit) == Meaning(whole.substr(0, limit)));
  }
  TORV_FUZZ_CHECK(ParseHexText(text.get(), size) == Meaning(whole));
  TORV_FUZZ_CHECK(ParseHexText(nullptr, size) == 0);
  return 0;
}

}  // namespace torv::fuzz
