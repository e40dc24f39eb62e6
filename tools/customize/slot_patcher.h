// The checks and the patch of torv-customize, on a program file held in memory. Every function
// returns false with a message for the operator in `error` when it refuses; nothing throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torv::customize {

// 1..60 printable ASCII characters (space to '~'), and not the title slot's marker text.
bool ParseTitle(std::string_view text, std::string& title, std::string& error);
// 1..4 hexadecimal digits, optionally after 0x or 0X.
bool ParseCustomerId(std::string_view text, std::uint16_t& id, std::string& error);
// 1..2 hexadecimal digits, optionally after 0x or 0X, not zero.
bool ParseKey(std::string_view text, std::uint8_t& key, std::string& error);

// An ELF executable or shared object with a readable table of program headers.
bool CheckElfProgram(std::span<const std::uint8_t> file, std::string& error);

// Number of times "50" + marker + zero occurs in file.
std::size_t CountSlotPattern(std::span<const std::uint8_t> file, std::string_view marker);

// Finds the one unpatched slot for marker: the pattern occurs exactly once, the whole 260 bytes
// are in the file with zeros after the marker, and they lie in a writable loaded segment outside
// the part made read-only after relocation. `name` names the slot in messages.
bool LocateSlot(std::span<const std::uint8_t> file, std::string_view marker, std::string_view name,
                std::size_t& offset, std::string& error);

struct PatchRequest {
  std::optional<std::string> title;  // already checked by ParseTitle
  std::optional<std::uint16_t> customerId;
  std::uint8_t key = 0;
};

// Patches the requested slots of an ELF program in place. Checks first that the program reads each
// value back exactly (some titles cannot be stored with some keys) and afterwards that no new
// copy of a marker pattern appeared. On failure the file is unchanged.
bool PatchProgram(std::vector<std::uint8_t>& file, const PatchRequest& request, std::string& error);

}  // namespace torv::customize
