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

// Well-formed UTF-8 of 1..60 characters in at most 60 bytes, without control characters (C0, DEL,
// C1), and not the title slot's marker text.
bool ParseTitle(std::string_view text, std::string& title, std::string& error);
// 1..4 hexadecimal digits, optionally after 0x or 0X.
bool ParseCustomerId(std::string_view text, std::uint16_t& id, std::string& error);
// 1..2 hexadecimal digits, optionally after 0x or 0X, not zero.
bool ParseKey(std::string_view text, std::uint8_t& key, std::string& error);

// An ELF executable or shared object with a readable table of program headers.
bool CheckElfProgram(std::span<const std::uint8_t> file, std::string& error);

// Whether the length bytes at offset lie inside one loaded segment of the ELF program (a writable
// one when asked): bytes the program has in memory, not a copy in its debug information.
bool InLoadedSegment(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint64_t length,
                     bool writable);

// Number of times "50" + marker + zero occurs in file.
std::size_t CountSlotPattern(std::span<const std::uint8_t> file, std::string_view marker);

// Finds the one unpatched slot for marker: the pattern occurs exactly once, the whole 260 bytes
// are in the file with zeros after the marker, and they lie in a writable loaded segment outside
// the part made read-only after relocation. `name` names the slot in messages.
bool LocateSlot(std::span<const std::uint8_t> file, std::string_view marker, std::string_view name,
                std::size_t& offset, std::string& error);

// The key the program unscrambles its slots with, from its one key record (slot_format.h).
bool FindProgramKey(std::span<const std::uint8_t> file, std::uint8_t& key, std::string& error);

struct PatchRequest {
  std::optional<std::string> title;  // already checked by ParseTitle
  std::optional<std::uint16_t> customerId;
  std::optional<std::uint8_t> key;  // default: the program's own key
};

// Patches the requested slots of an ELF program in place. Before it changes the file it reads the
// patched copy back as the program will at start (its own key, each slot unscrambled in place) and
// refuses unless every value comes back as written: another key than the program's, or a title
// that scrambles into its own marker, would not. It also refuses when a new copy of a marker
// pattern appeared. On failure the file is unchanged.
bool PatchProgram(std::vector<std::uint8_t>& file, const PatchRequest& request, std::string& error);

}  // namespace torv::customize
