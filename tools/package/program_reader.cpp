/*
 * Takes the firmware image and the product identity out of a program file held in memory, without
 * running the program. ReadProgramContents finds the single program record inside a loaded
 * segment, decodes its identity and copies its image. ReadExpectedCustomerId then looks at the
 * customer-id slot and, if that was patched, puts its value in place of the record's. The order
 * matters, since the slot overrides what the record supplied. Results are gathered in a local
 * object and reach the caller only when every step has succeeded.
 */
#include "tools/package/program_reader.h"

#include <algorithm>
#include <functional>

#include "app/common/slot_format.h"
#include "image/program_record.h"
#include "tools/customize/slot_patcher.h"

namespace torv::package_tool {
namespace {

constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

// The result counts from the start of file, not from the position where the search began, so a
// caller can continue with at + 1.
std::size_t Find(std::span<const std::uint8_t> file, const std::vector<std::uint8_t>& pattern,
                 std::size_t from) {
  if (from > file.size()) return NOT_FOUND;
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
  const auto found = searcher(file.begin() + static_cast<std::ptrdiff_t>(from), file.end()).first;
  return found == file.end() ? NOT_FOUND : static_cast<std::size_t>(found - file.begin());
}

// Patched customer-id slots: "50" and the two value bytes scrambled with key, the rest of the
// scrambled span the key itself (zeros scrambled), zeros after it, in writable data.
std::vector<std::size_t> PatchedCustomerSlots(std::span<const std::uint8_t> file, std::uint8_t key) {
  const std::size_t span = ScrambledSpanLength(CUSTOMER_ID_MARKER);
  // Scrambling is an XOR with the key. With key 0x5A, '5' (0x35) is stored as 0x6F and '0' (0x30)
  // as 0x6A.
  const auto first = static_cast<std::uint8_t>(SLOT_PREFIX[0] ^ key);
  const auto second = static_cast<std::uint8_t>(SLOT_PREFIX[1] ^ key);
  std::vector<std::size_t> found;
  // The size test comes first because the subtraction is unsigned and would wrap round for a file
  // shorter than one slot.
  for (std::size_t at = 0; file.size() >= SLOT_SIZE && at <= file.size() - SLOT_SIZE; ++at) {
    if (file[at] != first || file[at + 1] != second) continue;
    const auto slot = file.subspan(at, SLOT_SIZE);
    // Skips the two value bytes, which may be anything. After them each zero was stored as 0 XOR
    // key, which is the key itself.
    const bool keyRun =
        std::all_of(slot.begin() + SLOT_PAYLOAD_OFFSET + 2, slot.begin() + static_cast<std::ptrdiff_t>(span),
                    [key](std::uint8_t b) { return b == key; });
    const bool zeros = std::all_of(slot.begin() + static_cast<std::ptrdiff_t>(span), slot.end(),
                                   [](std::uint8_t b) { return b == 0; });
    // The segment test drops matching bytes that the program would not have in writable memory.
    if (keyRun && zeros && customize::InLoadedSegment(file, at, SLOT_SIZE, true)) found.push_back(at);
  }
  return found;
}

// Expects the record's customer identifier in contents already, and overwrites it only for a
// patched slot.
bool ReadExpectedCustomerId(std::span<const std::uint8_t> file, ProgramContents& contents,
                            std::string& error) {
  std::uint8_t key = 0;
  if (!customize::FindProgramKey(file, key, error)) {
    return false;
  }
  const std::size_t unpatched = customize::CountSlotPattern(file, CUSTOMER_ID_MARKER);
  const std::vector<std::size_t> patched = PatchedCustomerSlots(file, key);
  // The slot is either unpatched or patched, so both counts together must give one. One of each is
  // as ambiguous as two of a kind.
  if (unpatched + patched.size() != 1) {
    error = "the program's customer-id slot was found " + std::to_string(unpatched + patched.size()) +
            " times; cannot tell which customer identifier it expects";
    return false;
  }
  if (unpatched == 1) {
    return true;  // the record's built-in value stands
  }
  // Unscrambling changes the bytes in place, so it works on a copy; file is read-only.
  Slot slot{};
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(patched.front()), SLOT_SIZE, slot.begin());
  UnscrambleSlot(slot, CUSTOMER_ID_MARKER, key);
  // The low byte comes first: 34 12 in the slot gives 0x1234.
  contents.identity.customerId =
      static_cast<std::uint16_t>(slot[SLOT_PAYLOAD_OFFSET] | (slot[SLOT_PAYLOAD_OFFSET + 1] << 8U));
  contents.customizedCustomerId = true;
  return true;
}

}  // namespace

// On failure contents is left as it was and error holds the reason.
bool ReadProgramContents(std::span<const std::uint8_t> file, ProgramContents& contents, std::string& error) {
  if (!customize::CheckElfProgram(file, error)) {
    return false;
  }
  // The constant holds the complement of each marker byte; the real marker is made at run time,
  // 0xAF becoming 0x50 for example.
  static constexpr auto INVERTED = InvertedProgramRecordMarker();
  std::vector<std::uint8_t> marker(INVERTED.size());
  std::transform(INVERTED.begin(), INVERTED.end(), marker.begin(),
                 [](std::uint8_t byte) { return static_cast<std::uint8_t>(~byte); });
  std::size_t record = NOT_FOUND;
  std::size_t count = 0;
  // Only matches with a whole record inside a loaded segment count, so a copy elsewhere in the
  // file does no harm. The copies further down rely on that length having been tested.
  for (std::size_t at = Find(file, marker, 0); at != NOT_FOUND; at = Find(file, marker, at + 1)) {
    if (customize::InLoadedSegment(file, at, sizeof(ProgramRecord), false)) {
      record = at;
      ++count;
    }
  }
  if (count != 1) {
    error = count == 0
                ? "the program carries no program record (image and identity); give a program built from "
                  "these sources, or give --image and the identity options"
                : "the program record appears " + std::to_string(count) +
                      " times; cannot tell which is the program's";
    return false;
  }
  std::array<std::uint8_t, RECORD_IDENTITY_SIZE> block{};
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(record + RECORD_MARKER_SIZE), block.size(),
              block.begin());
  ProgramRecordIdentity id{};
  if (!ReadProgramRecordIdentity(block, id)) {
    error = "the program record is of layout " + std::to_string(block[RECORD_VERSION]) +
            "; this tool reads layout " + std::to_string(PROGRAM_RECORD_VERSION);
    return false;
  }
  // Must precede the conversion below, which turns every value other than I2C into MTP.
  if (id.memory != PROGRAM_MEMORY_MTP && id.memory != PROGRAM_MEMORY_I2C) {
    error = "the program record names an unknown memory kind";
    return false;
  }
  ProgramContents read;
  // The loader and both update modes share the chip's vendor number; only the normal firmware uses
  // the product's.
  read.identity.normalFirmware = {id.productVid, id.productPid};
  read.identity.loader = {id.chipVid, id.loaderPid};
  read.identity.updateModeA = {id.chipVid, id.updatePidA};
  read.identity.updateModeB = {id.chipVid, id.updatePidB};
  read.identity.chipId = id.chipId;
  read.identity.chipRevision = id.chipRev;
  read.identity.customerId = id.customerId;
  read.identity.memory =
      id.memory == PROGRAM_MEMORY_I2C ? package::MemoryKind::kI2c : package::MemoryKind::kMtp;
  const auto image = file.subspan(record + RECORD_IMAGE_OFFSET, EMBEDDED_IMAGE_SIZE);
  read.image.assign(image.begin(), image.end());
  if (!ReadExpectedCustomerId(file, read, error)) {
    return false;
  }
  contents = std::move(read);
  return true;
}

}  // namespace torv::package_tool
