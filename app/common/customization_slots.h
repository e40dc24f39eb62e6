// The program's two build customization slots. The patching tool (torv-customize) rewrites them
// in the program file after linking; UnscrambleCustomizationSlots turns a patched slot back into
// its plain value once at start-up, and the two readers return the value or the built-in default.
#pragma once
#include <cstdint>
#include <string>

namespace torv {

// One byte, from the build setting TORV_SLOT_KEY. The program file carries it in a key record
// (slot_format.h), from which start-up loads it and the patching tool reads it.
inline constexpr std::uint8_t SLOT_KEY = TORV_SLOT_KEY;
static_assert(SLOT_KEY != 0, "a zero key would leave patched slots in plain text");

// Unscrambles every patched slot in place. Only the first call does anything; call it at start-up
// before anything reads a slot (the readers below call it too, so they never see scrambled bytes).
void UnscrambleCustomizationSlots();

// The window title: the patched title (at most 60 characters) or DEFAULT_TITLE.
std::string CustomizedTitle();

// Four upper-case hexadecimal digits: the patched customer identifier or DEFAULT_CUSTOMER_ID.
std::string CustomizedCustomerIdText();

}  // namespace torv
