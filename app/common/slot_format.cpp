/*
 * Reads and writes one slot buffer that the caller passes in, with the marker's length setting the
 * scrambled span for both directions. WriteScrambledSlot scrambles and UnscrambleSlot undoes it;
 * the two text readers take the bytes as plain, so unscrambling must come before them.
 */
#include "app/common/slot_format.h"

#include <algorithm>

namespace torv {
namespace {

// Length of the zero-terminated text starting at offset, never looking past limit bytes.
std::size_t BoundedTextLength(SlotView slot, std::size_t offset, std::size_t limit) {
  const std::size_t end = std::min(SLOT_SIZE, offset + limit);
  std::size_t at = offset;
  while (at < end && slot[at] != 0) {
    ++at;
  }
  return at - offset;
}

}  // namespace

std::size_t ScrambledSpanLength(std::string_view marker) {
  // The 25-character customer marker gives 2 + 25 = 27 bytes, the 60-character title marker 62.
  return std::min(SLOT_SIZE, SLOT_PAYLOAD_OFFSET + marker.size());
}

bool IsSlotPatched(SlotView slot, std::string_view marker) {
  const std::size_t length = BoundedTextLength(slot, SLOT_PAYLOAD_OFFSET, SLOT_PAYLOAD_SIZE);
  // Needed besides the comparison below, which would also accept a longer text that begins with
  // the marker.
  if (length != marker.size()) {
    return true;
  }
  return !std::equal(marker.begin(), marker.end(), slot.begin() + SLOT_PAYLOAD_OFFSET,
                     [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// Call it once per patched slot: the plain value still differs from the marker, so a second call
// would XOR it again and scramble it.
bool UnscrambleSlot(SlotSpan slot, std::string_view marker, std::uint8_t key) {
  if (!IsSlotPatched(slot, marker)) {
    return false;
  }
  const std::size_t span = ScrambledSpanLength(marker);
  for (std::size_t i = 0; i < span; ++i) {
    slot[i] ^= key;
  }
  return true;
}

std::string SlotTitleText(SlotView slot, std::string_view marker, std::string_view fallback) {
  if (!IsSlotPatched(slot, marker)) {
    return std::string(fallback);
  }
  // A title of the full 60 characters leaves no zero inside the span; the limit ends it.
  const std::size_t length = BoundedTextLength(slot, SLOT_PAYLOAD_OFFSET, TITLE_MAX_LENGTH);
  const auto first = slot.begin() + SLOT_PAYLOAD_OFFSET;
  return std::string(first, first + static_cast<std::ptrdiff_t>(length));
}

std::string FormatCustomerId(std::uint16_t id) {
  static constexpr std::string_view DIGITS = "0123456789ABCDEF";
  std::string text(4, '0');
  for (std::size_t i = 0; i < 4; ++i) {
    // Fills from the right: for 0x1A2F, i = 0 puts F in text[3] and i = 3 puts 1 in text[0].
    text[3 - i] = DIGITS[(static_cast<unsigned>(id) >> (4U * i)) & 0xFU];
  }
  return text;
}

std::string SlotCustomerIdText(SlotView slot, std::string_view marker, std::uint16_t fallback) {
  if (!IsSlotPatched(slot, marker)) {
    return FormatCustomerId(fallback);
  }
  // Low byte first: 0x34 then 0x12 is 0x1234, shown as "1234".
  const auto id = static_cast<std::uint16_t>(slot[SLOT_PAYLOAD_OFFSET] |
                                             (slot[SLOT_PAYLOAD_OFFSET + 1] << 8U));
  return FormatCustomerId(id);
}

bool WriteScrambledSlot(SlotSpan slot, std::string_view marker, std::span<const std::uint8_t> plain,
                        std::uint8_t key) {
  const std::size_t span = ScrambledSpanLength(marker);
  if (plain.size() > span - SLOT_PAYLOAD_OFFSET) {
    return false;
  }
  slot[0] = static_cast<std::uint8_t>(SLOT_PREFIX[0]);
  slot[1] = static_cast<std::uint8_t>(SLOT_PREFIX[1]);
  // Clearing first removes the old value and ends a shorter title with a zero.
  std::fill(slot.begin() + SLOT_PAYLOAD_OFFSET, slot.begin() + static_cast<std::ptrdiff_t>(span), 0);
  std::copy(plain.begin(), plain.end(), slot.begin() + SLOT_PAYLOAD_OFFSET);
  for (std::size_t i = 0; i < span; ++i) {
    slot[i] ^= key;
  }
  return true;
}

}  // namespace torv
