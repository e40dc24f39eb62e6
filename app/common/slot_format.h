// Layout of a build customization slot and the operations on one slot buffer. The program's two
// slots (customization_slots.h) and the patching tool (tools/customize) both work through these,
// so the reader and the writer cannot drift apart. Nothing here touches global state.
//
// A slot is 260 bytes: a two-byte prefix, then the payload. Unpatched it holds "50", the slot's
// marker text, its terminating zero and zeros to the end. Patched, the span of bytes
// 0 .. 1 + marker length holds the value combined by XOR with the slot key.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace torv {

inline constexpr std::size_t SLOT_SIZE = 260;
inline constexpr std::size_t SLOT_PAYLOAD_OFFSET = 2;
inline constexpr std::size_t SLOT_PAYLOAD_SIZE = SLOT_SIZE - SLOT_PAYLOAD_OFFSET;
inline constexpr std::string_view SLOT_PREFIX = "50";

// Marker texts: printable, unlike each other, and unlikely in any other file. The tool finds a
// slot by "50" + marker + zero, so each must appear in a program file exactly once.
inline constexpr std::string_view TITLE_MARKER =
    "<<torv title slot 7Qm2#Vx9!kLp4$Rw8&Hn3*Jd6^Bt1@Gz5%Yc0+Fs>>";
inline constexpr std::string_view CUSTOMER_ID_MARKER = "<<torv cid 4Wq8!Nb2@Xe6>>";
static_assert(TITLE_MARKER.size() == 60);
static_assert(CUSTOMER_ID_MARKER.size() == 25);

inline constexpr std::size_t TITLE_MAX_LENGTH = TITLE_MARKER.size();
inline constexpr std::string_view DEFAULT_TITLE = "Veltro-D FirmwareUpdater v1.8";

// The key record: marker text, a zero, the slot key and its complement. The program unscrambles its
// slots with the key it loads from here, and the patching tool reads the same bytes from the file,
// so a copy patched with any other key is refused before it is written.
inline constexpr std::string_view KEY_RECORD_MARKER = "<<torv slot key 3Hd8!Pv5@Kq2>>";
inline constexpr std::size_t KEY_RECORD_KEY_OFFSET = KEY_RECORD_MARKER.size() + 1;
inline constexpr std::size_t KEY_RECORD_SIZE = KEY_RECORD_KEY_OFFSET + 2;
using KeyRecord = std::array<std::uint8_t, KEY_RECORD_SIZE>;

consteval KeyRecord MakeKeyRecord(std::uint8_t key) {
  KeyRecord record{};
  for (std::size_t i = 0; i < KEY_RECORD_MARKER.size(); ++i) {
    record[i] = static_cast<std::uint8_t>(KEY_RECORD_MARKER[i]);
  }
  record[KEY_RECORD_KEY_OFFSET] = key;
  record[KEY_RECORD_KEY_OFFSET + 1] = static_cast<std::uint8_t>(~key);
  return record;
}

using Slot = std::array<std::uint8_t, SLOT_SIZE>;
using SlotView = std::span<const std::uint8_t, SLOT_SIZE>;
using SlotSpan = std::span<std::uint8_t, SLOT_SIZE>;

// The bytes of an unpatched slot. consteval, so that a slot initialised from it is constant data
// in the file, and no named constant holding "50" + marker exists to show up a second time.
consteval Slot MakeUnpatchedSlot(std::string_view marker) {
  Slot slot{};
  slot[0] = static_cast<std::uint8_t>(SLOT_PREFIX[0]);
  slot[1] = static_cast<std::uint8_t>(SLOT_PREFIX[1]);
  for (std::size_t i = 0; i < marker.size() && SLOT_PAYLOAD_OFFSET + i + 1 < SLOT_SIZE; ++i) {
    slot[SLOT_PAYLOAD_OFFSET + i] = static_cast<std::uint8_t>(marker[i]);
  }
  return slot;
}

// Bytes 0 .. 1 + marker length, capped at the slot.
std::size_t ScrambledSpanLength(std::string_view marker);

// True when the payload, read as zero-terminated text (at most SLOT_PAYLOAD_SIZE bytes), is not
// the marker text.
bool IsSlotPatched(SlotView slot, std::string_view marker);

// XORs the scrambled span with key when the slot counts as patched; leaves an unpatched slot
// alone. Returns whether it changed the slot.
bool UnscrambleSlot(SlotSpan slot, std::string_view marker, std::uint8_t key);

// Read an unscrambled slot: the patched value, or the fallback when the slot is unpatched.
// The title is the zero-terminated text from byte 2, at most TITLE_MAX_LENGTH characters.
std::string SlotTitleText(SlotView slot, std::string_view marker, std::string_view fallback);
// Four upper-case hexadecimal digits of the little-endian value at bytes 2 and 3.
std::string SlotCustomerIdText(SlotView slot, std::string_view marker, std::uint16_t fallback);

std::string FormatCustomerId(std::uint16_t id);

// The patching side. Writes "50" + plain (zero-filled to the end of the span) into the span and
// XORs it with key; bytes after the span are left as they are. Returns false, writing nothing,
// when plain does not fit in the span's payload.
bool WriteScrambledSlot(SlotSpan slot, std::string_view marker, std::span<const std::uint8_t> plain,
                        std::uint8_t key);

}  // namespace torv
