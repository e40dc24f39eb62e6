// The customization slot reader on any 260 bytes a patched program file can hold.
#include <algorithm>
#include <cctype>
#include <string>

#include "app/common/slot_format.h"
#include "fuzz/fuzz_targets.h"

namespace torv::fuzz {

int SlotReader(const std::uint8_t* data, std::size_t size) {
  // Byte 0 picks the marker and the key, the next 260 bytes are the slot (zeros where the input
  // ends), anything after them is a value to patch in.
  if (size == 0) return 0;
  const std::string_view marker = (data[0] & 1U) != 0 ? TITLE_MARKER : CUSTOMER_ID_MARKER;
  const auto key = static_cast<std::uint8_t>(data[0] | 1U);
  Slot slot{};
  const std::size_t slotBytes = std::min(size - 1, SLOT_SIZE);
  std::copy_n(data + 1, slotBytes, slot.begin());

  const std::string title = SlotTitleText(slot, marker, DEFAULT_TITLE);
  TORV_FUZZ_CHECK(title.size() <= std::max(TITLE_MAX_LENGTH, DEFAULT_TITLE.size()));
  TORV_FUZZ_CHECK(title.find('\0') == std::string::npos);
  const std::string id = SlotCustomerIdText(slot, marker, 0x00C5);
  TORV_FUZZ_CHECK(id.size() == 4);
  TORV_FUZZ_CHECK(std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(static_cast<unsigned char>(c)); }));

  // Unscrambling touches the scrambled span only, and only in a slot that counts as patched.
  Slot copy = slot;
  const bool patched = IsSlotPatched(slot, marker);
  TORV_FUZZ_CHECK(UnscrambleSlot(copy, marker, key) == patched);
  const std::size_t span = ScrambledSpanLength(marker);
  TORV_FUZZ_CHECK(std::equal(copy.begin() + static_cast<std::ptrdiff_t>(span), copy.end(),
                             slot.begin() + static_cast<std::ptrdiff_t>(span)));
  if (!patched) TORV_FUZZ_CHECK(copy == slot);

  // Patching the rest of the input in and reading it back gives the value, cut at its first zero.
  const std::uint8_t* plain = data + 1 + slotBytes;
  const std::size_t plainSize = size - 1 - slotBytes;
  Slot written = marker == TITLE_MARKER ? MakeUnpatchedSlot(TITLE_MARKER) : MakeUnpatchedSlot(CUSTOMER_ID_MARKER);
  if (!WriteScrambledSlot(written, marker, {plain, plainSize}, key)) {
    TORV_FUZZ_CHECK(plainSize > span - SLOT_PAYLOAD_OFFSET);
    return 0;
  }
  if (!UnscrambleSlot(written, marker, key)) return 0;  // the scrambled value reads as the marker
  if (marker == TITLE_MARKER) {
    const std::string expected(plain, std::find(plain, plain + plainSize, 0));
    const std::string read = SlotTitleText(written, marker, DEFAULT_TITLE);
    TORV_FUZZ_CHECK(read == expected || (expected == TITLE_MARKER && read == DEFAULT_TITLE));
  }
  return 0;
}

}  // namespace torv::fuzz
