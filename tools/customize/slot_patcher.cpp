/*
 * Parses the operator's title, customer id and key, and puts the values in scrambled form into
 * marked, zero-filled slots of an ELF program held in memory. PatchProgram drives the work: it
 * checks the headers, locates each requested slot by its marker, finds the program's own key in a
 * record, and then writes into a copy of the bytes. The copy is read back with the key found in it
 * and searched for stray markers. Only a copy that passes replaces the caller's bytes, so a
 * refusal leaves them unchanged and explains itself in error.
 */
#include "tools/customize/slot_patcher.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "text/outside_text.h"
#include "app/common/slot_format.h"

namespace torv::customize {
namespace {

// Formats the low byte only: for 0x5A the upper half gives '5' and the lower half, 10, gives 'A'.
std::string Hex2(unsigned value) {
  static constexpr std::string_view DIGITS = "0123456789ABCDEF";
  std::string text = "0x";
  text += DIGITS[(value >> 4U) & 0xFU];
  text += DIGITS[value & 0xFU];
  return text;
}

// Accepts just the three ASCII ranges, so signs, spaces and locale-dependent characters yield -1
// and make ParseHex refuse the text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to maxDigits hexadecimal digits, optional 0x prefix.
bool ParseHex(std::string_view text, std::size_t maxDigits, unsigned& value) {
  // The prefix is removed before the length check, so '0x12AB' counts as four digits and a bare
  // '0x' is refused as empty.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  // The digit limit is also what prevents overflow: four digits fit 16 bits and two fit 8, which
  // makes the callers' narrowing casts lossless. Leading zeros count, so '00012' is too long for a
  // limit of four.
  if (text.empty() || text.size() > maxDigits) {
    return false;
  }
  value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) {
      return false;
    }
    // Each digit moves the earlier ones up by four bits: '1A' gives 1, then 16 + 10 = 26. A bad
    // later character leaves a partial value behind, so callers use it only after true.
    value = (value << 4U) | static_cast<unsigned>(digit);
  }
  return true;
}

// The extra byte stays zero and ends the marker. Without it, a longer text that merely begins with
// the marker would match as well.
std::vector<std::uint8_t> SlotPattern(std::string_view marker) {
  std::vector<std::uint8_t> pattern(SLOT_PREFIX.size() + marker.size() + 1, 0);
  std::copy(SLOT_PREFIX.begin(), SLOT_PREFIX.end(), pattern.begin());
  std::copy(marker.begin(), marker.end(), pattern.begin() + static_cast<std::ptrdiff_t>(SLOT_PREFIX.size()));
  return pattern;
}

// The largest size_t value, which cannot be an offset inside the file.
constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

// Offset of the first occurrence of pattern at or after from, or NOT_FOUND.
std::size_t FindPattern(std::span<const std::uint8_t> file, const std::vector<std::uint8_t>& pattern,
                        std::size_t from) {
  // A start equal to the file size is allowed and finds nothing. Callers rely on this when they
  // continue at a match plus one.
  if (from > file.size()) {
    return NOT_FOUND;
  }
  // The searcher keeps iterators into pattern instead of copying it, so pattern has to outlive the
  // search.
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
  const auto found = searcher(file.begin() + static_cast<std::ptrdiff_t>(from), file.end()).first;
  return found == file.end() ? NOT_FOUND : static_cast<std::size_t>(found - file.begin());
}

// Where a field lies in a header, and how wide it is.
struct Field {
  std::size_t offset;
  std::size_t width;
};

// The header fields the patcher reads, for one ELF class.
struct ElfLayout {
  std::size_t headerSize;
  Field type;
  Field phoff;
  Field phentsize;
  Field phnum;
  std::size_t phdrSize;
  Field pType;
  Field pFlags;
  Field pOffset;
  Field pFilesz;
};

constexpr ElfLayout ELF64_LAYOUT = {
    sizeof(Elf64_Ehdr),
    {offsetof(Elf64_Ehdr, e_type), sizeof(Elf64_Half)},
    {offsetof(Elf64_Ehdr, e_phoff), sizeof(Elf64_Off)},
    {offsetof(Elf64_Ehdr, e_phentsize), sizeof(Elf64_Half)},
    {offsetof(Elf64_Ehdr, e_phnum), sizeof(Elf64_Half)},
    sizeof(Elf64_Phdr),
    {offsetof(Elf64_Phdr, p_type), sizeof(Elf64_Word)},
    {offsetof(Elf64_Phdr, p_flags), sizeof(Elf64_Word)},
    {offsetof(Elf64_Phdr, p_offset), sizeof(Elf64_Off)},
    {offsetof(Elf64_Phdr, p_filesz), sizeof(Elf64_Xword)},
};

constexpr ElfLayout ELF32_LAYOUT = {
    sizeof(Elf32_Ehdr),
    {offsetof(Elf32_Ehdr, e_type), sizeof(Elf32_Half)},
    {offsetof(Elf32_Ehdr, e_phoff), sizeof(Elf32_Off)},
    {offsetof(Elf32_Ehdr, e_phentsize), sizeof(Elf32_Half)},
    {offsetof(Elf32_Ehdr, e_phnum), sizeof(Elf32_Half)},
    sizeof(Elf32_Phdr),
    {offsetof(Elf32_Phdr, p_type), sizeof(Elf32_Word)},
    {offsetof(Elf32_Phdr, p_flags), sizeof(Elf32_Word)},
    {offsetof(Elf32_Phdr, p_offset), sizeof(Elf32_Off)},
    {offsetof(Elf32_Phdr, p_filesz), sizeof(Elf32_Word)},
};

// Bounded reads of ELF header fields in the file's own byte order. The identification bytes
// (class, byte order) must have been checked to be in the file.
class ElfReader {
 public:
  explicit ElfReader(std::span<const std::uint8_t> file) : m_file(file) {}

  // Whatever is not ELFCLASS64 is treated as 32-bit; CheckElfProgram refuses unknown classes
  // before the patcher relies on this choice.
  const ElfLayout& Layout() const { return m_file[EI_CLASS] == ELFCLASS64 ? ELF64_LAYOUT : ELF32_LAYOUT; }

  bool Read(std::uint64_t base, Field field, std::uint64_t& value) const {
    const bool bigEndian = m_file[EI_DATA] == ELFDATA2MSB;
    // Each subtraction is covered by the comparison before it. Adding base, offset and width
    // instead could wrap around, because base can come from a damaged header. On false, value is
    // left untouched.
    if (base > m_file.size() || field.offset > m_file.size() - base ||
        field.width > m_file.size() - base - field.offset) {
      return false;
    }
    const std::size_t at = static_cast<std::size_t>(base) + field.offset;
    value = 0;
    for (std::size_t i = 0; i < field.width; ++i) {
      // Feeds the most significant byte first in either order. The little-endian bytes 02 00 are
      // taken as 00, then 02, and give 2, just as the big-endian bytes 00 02 do.
      const std::size_t index = bigEndian ? i : field.width - 1 - i;
      value = (value << 8U) | m_file[at + index];
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> m_file;
};

// Fields are 64 bits wide for both classes, so the range checks need no separate 32-bit form.
struct Segment {
  std::uint64_t type;
  std::uint64_t flags;
  std::uint64_t offset;
  std::uint64_t fileSize;
};

// Calls visit for each program header; false when the table lies outside the file.
bool ForEachSegment(std::span<const std::uint8_t> file, const std::function<void(const Segment&)>& visit) {
  // ElfReader indexes the class and byte order without a check of its own, so these bytes must
  // exist first.
  if (file.size() < EI_NIDENT) {
    return false;
  }
  const ElfReader elf(file);
  const ElfLayout& layout = elf.Layout();
  std::uint64_t tableOffset = 0;
  std::uint64_t entrySize = 0;
  std::uint64_t count = 0;
  if (!elf.Read(0, layout.phoff, tableOffset) || !elf.Read(0, layout.phentsize, entrySize) ||
      !elf.Read(0, layout.phnum, count)) {
    return false;
  }
  // The entry size is tested before it divides, which also rules out zero. Dividing avoids an
  // overflowing product: with a 1000-byte file, a table at 64 and 56-byte entries, at most 936 /
  // 56 = 16 entries are accepted.
  if (count == 0 || entrySize < layout.phdrSize || tableOffset > file.size() ||
      count > (file.size() - tableOffset) / entrySize) {
    return false;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    // Steps by the size stated in the file, which may exceed the known header size; the surplus
    // bytes are skipped.
    const std::uint64_t at = tableOffset + i * entrySize;
    Segment segment{};
    if (!elf.Read(at, layout.pType, segment.type) || !elf.Read(at, layout.pFlags, segment.flags) ||
        !elf.Read(at, layout.pOffset, segment.offset) || !elf.Read(at, layout.pFilesz, segment.fileSize)) {
      return false;
    }
    visit(segment);
  }
  return true;
}

// Compares distances, not end positions, so huge header values cannot wrap. For a segment at
// 0x1000 with 0x200 file bytes, offset 0x1100 leaves 0x100: a length of 0x100 fits and 0x101 does
// not. Memory beyond the file bytes does not count.
bool Contains(const Segment& segment, std::uint64_t offset, std::uint64_t length) {
  return offset >= segment.offset && offset - segment.offset <= segment.fileSize &&
         length <= segment.fileSize - (offset - segment.offset);
}

bool Overlaps(const Segment& segment, std::uint64_t offset, std::uint64_t length) {
  // The end is capped at the largest 64-bit value, so a damaged header cannot wrap it to a small
  // number. Merely touching is no overlap: a slot that ends at 0x2000 does not overlap a segment
  // that starts there.
  const std::uint64_t segmentEnd = segment.offset + std::min(segment.fileSize, UINT64_MAX - segment.offset);
  return offset < segmentEnd && segment.offset < offset + length;
}

bool WriteSlotAt(std::vector<std::uint8_t>& file, std::size_t offset, const Slot& slot) {
  if (offset > file.size() || SLOT_SIZE > file.size() - offset) {
    return false;
  }
  std::copy(slot.begin(), slot.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  return true;
}

// Makes no bounds check. The offset must come from LocateSlot, which has verified that a full slot
// follows it, and the buffer must not have shrunk since.
Slot ReadSlotAt(const std::vector<std::uint8_t>& file, std::size_t offset) {
  Slot slot{};
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), SLOT_SIZE, slot.begin());
  return slot;
}

}  // namespace

bool ParseTitle(std::string_view text, std::string& title, std::string& error) {
  if (text.empty()) {
    error = "the title is empty; give 1 to " + std::to_string(TITLE_MAX_LENGTH) + " characters";
    return false;
  }
  TextFault fault;
  // The encoding is judged before the lengths, because a character count means little for text
  // that is not valid UTF-8.
  const std::size_t characters = ScanShowableText(text, fault);
  if (fault.kind == TextFault::Kind::kNotUtf8) {
    error = "the title " + DescribeTextFault(fault) + "; give it as UTF-8 text";
    return false;
  }
  if (fault.kind == TextFault::Kind::kControl) {
    error = "the title " + DescribeTextFault(fault) + "; a title bar cannot show it";
    return false;
  }
  if (characters > TITLE_MAX_LENGTH) {
    error = "the title is " + std::to_string(characters) + " characters long; at most " +
            std::to_string(TITLE_MAX_LENGTH) + " fit in the slot";
    return false;
  }
  // Separate from the character limit: 40 two-byte characters pass the check above but take 80
  // bytes, more than the 60 available. Plain ASCII that is too long was already refused with the
  // character count.
  if (text.size() > TITLE_MAX_LENGTH) {
    error = "the title takes " + std::to_string(text.size()) + " bytes in UTF-8; the slot holds " +
            std::to_string(TITLE_MAX_LENGTH) + " (a character outside ASCII takes 2 to 4)";
    return false;
  }
  if (text == TITLE_MARKER) {
    error = "the title is the slot's marker text, which the program reads as 'not customised'";
    return false;
  }
  title = std::string(text);
  return true;
}

// '12ab' and '0x12AB' both give 4779. Zero is a valid id, unlike a zero key.
bool ParseCustomerId(std::string_view text, std::uint16_t& id, std::string& error) {
  unsigned value = 0;
  if (!ParseHex(text, 4, value)) {
    error = "customer id '" + std::string(text) +
            "' is not a 16-bit hexadecimal number (1 to 4 hex digits, 0x optional)";
    return false;
  }
  id = static_cast<std::uint16_t>(value);
  return true;
}

bool ParseKey(std::string_view text, std::uint8_t& key, std::string& error) {
  unsigned value = 0;
  // FindProgramKey also ignores zero candidates and PatchProgram refuses a zero key, so the three
  // places have to agree.
  if (!ParseHex(text, 2, value) || value == 0) {
    error = "key '" + std::string(text) + "' is not a non-zero one-byte hexadecimal number such as 0x5A";
    return false;
  }
  key = static_cast<std::uint8_t>(value);
  return true;
}

bool CheckElfProgram(std::span<const std::uint8_t> file, std::string& error) {
  static constexpr std::string_view MAGIC(ELFMAG, SELFMAG);
  if (file.size() < EI_NIDENT || !std::equal(MAGIC.begin(), MAGIC.end(), file.begin(), [](char m, std::uint8_t b) {
        return static_cast<std::uint8_t>(m) == b;
      })) {
    error = "not an ELF file";
    return false;
  }
  const bool knownClass = file[EI_CLASS] == ELFCLASS32 || file[EI_CLASS] == ELFCLASS64;
  const bool knownOrder = file[EI_DATA] == ELFDATA2LSB || file[EI_DATA] == ELFDATA2MSB;
  // The order matters: Layout may be asked for the header size only once the class is known to be
  // valid.
  if (!knownClass || !knownOrder || file[EI_VERSION] != EV_CURRENT || file.size() < ElfReader(file).Layout().headerSize) {
    error = "not a valid ELF file (unknown class, byte order or version, or header cut short)";
    return false;
  }
  std::uint64_t type = 0;
  const ElfReader elf(file);
  // The result can be ignored because the header size check above already covers this field.
  elf.Read(0, elf.Layout().type, type);
  // Position-independent executables carry the type ET_DYN, so accepting only ET_EXEC would refuse
  // many ordinary programs.
  if (type != ET_EXEC && type != ET_DYN) {
    error = "the ELF file is not a program (it is neither an executable nor a shared object)";
    return false;
  }
  // Walks the table with an empty visitor just to validate it, so later walks over the same bytes
  // may ignore the result.
  if (!ForEachSegment(file, [](const Segment&) {})) {
    error = "the ELF file has no readable program header table";
    return false;
  }
  return true;
}

// The whole range must lie in a single loaded segment; two adjacent ones are not added together.
// With writable false, read-only and writable segments both qualify. A table that cannot be read
// gives false.
bool InLoadedSegment(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint64_t length,
                     bool writable) {
  bool inside = false;
  ForEachSegment(file, [&](const Segment& segment) {
    inside = inside || (segment.type == PT_LOAD && (!writable || (segment.flags & PF_W) != 0) &&
                        Contains(segment, offset, length));
  });
  return inside;
}

std::size_t CountSlotPattern(std::span<const std::uint8_t> file, std::string_view marker) {
  const std::vector<std::uint8_t> pattern = SlotPattern(marker);
  std::size_t count = 0;
  // Continues one byte after each match, so overlapping matches count too: ABA occurs twice in
  // ABABA.
  for (std::size_t at = FindPattern(file, pattern, 0); at != NOT_FOUND; at = FindPattern(file, pattern, at + 1)) {
    ++count;
  }
  return count;
}

// Sets offset only after every check has passed: marker present, unique, followed by zeros up to
// the slot's end, and placed where the running program can write.
bool LocateSlot(std::span<const std::uint8_t> file, std::string_view marker, std::string_view name,
                std::size_t& offset, std::string& error) {
  const std::vector<std::uint8_t> pattern = SlotPattern(marker);
  const std::size_t at = FindPattern(file, pattern, 0);
  if (at == NOT_FOUND) {
    error = "the " + std::string(name) +
            " slot's marker is not in the file: it is not a program with customization slots, or "
            "this slot was customised already (patch the original build output)";
    return false;
  }
  const std::size_t count = CountSlotPattern(file, marker);
  if (count != 1) {
    error = "the " + std::string(name) + " slot's marker appears " + std::to_string(count) +
            " times in the file; cannot tell which one is the slot";
    return false;
  }
  // The size test must come first, since the scan for zeros would otherwise run past the end of
  // the file.
  if (SLOT_SIZE > file.size() - at ||
      !std::all_of(file.begin() + static_cast<std::ptrdiff_t>(at + pattern.size()),
                   file.begin() + static_cast<std::ptrdiff_t>(at + SLOT_SIZE),
                   [](std::uint8_t b) { return b == 0; })) {
    error = "the " + std::string(name) + " slot is damaged (its bytes after the marker are not all zero)";
    return false;
  }
  bool writable = false;
  bool readOnlyAfterStart = false;
  // The program unscrambles its slots in place, so they need writable memory. A PT_GNU_RELRO range
  // normally lies inside a writable segment but turns read-only after relocation, so the PF_W test
  // alone would let such a slot through.
  ForEachSegment(file, [&](const Segment& segment) {
    if (segment.type == PT_LOAD && (segment.flags & PF_W) != 0 && Contains(segment, at, SLOT_SIZE)) {
      writable = true;
    }
    if (segment.type == PT_GNU_RELRO && Overlaps(segment, at, SLOT_SIZE)) {
      readOnlyAfterStart = true;
    }
  });
  if (!writable || readOnlyAfterStart) {
    error = "the " + std::string(name) + " slot is not in the program's writable data";
    return false;
  }
  offset = at;
  return true;
}

bool FindProgramKey(std::span<const std::uint8_t> file, std::uint8_t& key, std::string& error) {
  std::vector<std::uint8_t> pattern(KEY_RECORD_MARKER.begin(), KEY_RECORD_MARKER.end());
  // The closing zero belongs to the pattern, as in SlotPattern, so a longer text with the same
  // beginning does not match.
  pattern.push_back(0);
  std::size_t count = 0;
  for (std::size_t at = FindPattern(file, pattern, 0); at != NOT_FOUND; at = FindPattern(file, pattern, at + 1)) {
    // Too close to the end for a whole record. This check keeps the two byte reads below inside
    // the file, and continue still advances the search.
    if (KEY_RECORD_SIZE > file.size() - at) {
      continue;
    }
    // Only a record the program loads counts: debug information holds a copy of its bytes too.
    bool loaded = false;
    ForEachSegment(file, [&](const Segment& segment) {
      loaded = loaded || (segment.type == PT_LOAD && Contains(segment, at, KEY_RECORD_SIZE));
    });
    const std::uint8_t candidate = file[at + KEY_RECORD_KEY_OFFSET];
    // A record holds the key followed by its bitwise complement, for example 0x5A and 0xA5, which
    // weeds out chance matches. The cast is needed because ~ works on int: ~0x5A has all its upper
    // bits set and would not equal a single byte.
    if (loaded && candidate != 0 && file[at + KEY_RECORD_KEY_OFFSET + 1] == static_cast<std::uint8_t>(~candidate)) {
      // Overwritten by each further match, so key has a meaning only when the function returns
      // true.
      key = candidate;
      ++count;
    }
  }
  if (count == 0) {
    error = "the program carries no record of its slot key, so the patched copy could not be checked; "
            "customise a program built from these sources";
    return false;
  }
  if (count > 1) {
    error = "the program's slot key record appears " + std::to_string(count) +
            " times; cannot tell which key it unscrambles its slots with";
    return false;
  }
  return true;
}

bool PatchProgram(std::vector<std::uint8_t>& file, const PatchRequest& request, std::string& error) {
  if (!request.title && !request.customerId) {
    error = "nothing to patch: give --title, --customer-id or both";
    return false;
  }
  // An empty optional does not compare equal to 0, so a request without a key passes.
  if (request.key == 0) {
    error = "the key must not be zero";
    return false;
  }
  if (!CheckElfProgram(file, error)) {
    return false;
  }

  // Offsets found in the original stay valid in the copy, because patching overwrites bytes and
  // does not change the file's size.
  struct Pending {
    std::string_view marker;
    std::size_t offset;
  };
  std::vector<Pending> pending;
  if (request.title) {
    std::size_t offset = 0;
    if (!LocateSlot(file, TITLE_MARKER, "title", offset, error)) {
      return false;
    }
    pending.push_back({TITLE_MARKER, offset});
  }
  if (request.customerId) {
    std::size_t offset = 0;
    if (!LocateSlot(file, CUSTOMER_ID_MARKER, "customer id", offset, error)) {
      return false;
    }
    pending.push_back({CUSTOMER_ID_MARKER, offset});
  }
  std::uint8_t programKey = 0;
  // Needed even when the request brings a key: without a record the result could not be read back
  // as the program would do it.
  if (!FindProgramKey(file, programKey, error)) {
    return false;
  }
  const std::uint8_t key = request.key.value_or(programKey);

  // Patch a copy, so that a refusal below leaves the caller's bytes as they were.
  std::vector<std::uint8_t> patched = file;
  for (const Pending& p : pending) {
    Slot slot = ReadSlotAt(patched, p.offset);
    if (p.marker == TITLE_MARKER) {
      const std::vector<std::uint8_t> text(request.title->begin(), request.title->end());
      if (!WriteScrambledSlot(slot, TITLE_MARKER, text, key)) {
        error = "the title does not fit in the slot";
        return false;
      }
    } else {
      // Low byte first, whatever the program's byte order: 0x12AB is stored as AB, 12.
      const std::array<std::uint8_t, 2> value = {static_cast<std::uint8_t>(*request.customerId & 0xFFU),
                                                 static_cast<std::uint8_t>(*request.customerId >> 8U)};
      WriteScrambledSlot(slot, CUSTOMER_ID_MARKER, value, key);
    }
    if (!WriteSlotAt(patched, p.offset, slot)) {
      error = "internal error: slot outside the file";
      return false;
    }
  }

  // Read the copy back as the program will at start: the key from its own record, each slot
  // unscrambled with it in place, then read.
  std::uint8_t keyAtStart = 0;
  // Searches the copy again instead of reusing programKey, because the newly written bytes might
  // disturb the record or form a second one.
  if (!FindProgramKey(patched, keyAtStart, error)) {
    error = "the patched copy would not read back: " + error;
    return false;
  }
  for (const Pending& p : pending) {
    Slot slot = ReadSlotAt(patched, p.offset);
    // Uses the key from the record, not the one used for writing, so an unsuitable --key shows up
    // here. The slot is a local copy, and the patched bytes stay scrambled.
    const bool unscrambled = UnscrambleSlot(slot, p.marker, keyAtStart);
    const bool isTitle = p.marker == TITLE_MARKER;
    const bool asWritten = unscrambled && (isTitle ? SlotTitleText(slot, p.marker, {}) == *request.title
                                                   : SlotCustomerIdText(slot, p.marker, 0) ==
                                                         FormatCustomerId(*request.customerId));
    if (asWritten) {
      continue;
    }
    const std::string what = isTitle ? "title" : "customer id";
    // Tested first because a differing key explains the other failures too. The remaining branches
    // concern a value that does not survive with the program's own key.
    if (key != keyAtStart) {
      error = "patched with key " + Hex2(key) + ", the copy would read back another " + what +
              ": the program unscrambles its slots with its own key " + Hex2(keyAtStart) + " (leave out --key)";
    } else if (!unscrambled) {
      error = "with key " + Hex2(key) + " this " + what +
              " would read back as 'not customised'; change a character or the key";
    } else {
      error = "with key " + Hex2(key) + " this " + what + " would read back wrongly";
    }
    return false;
  }

  // Scrambled bytes next to other data could in theory spell a marker pattern anew; the file must
  // keep exactly the slots still to be customised, so a later run finds them unambiguously.
  for (std::string_view marker : {TITLE_MARKER, CUSTOMER_ID_MARKER}) {
    const bool patchedNow = std::any_of(pending.begin(), pending.end(),
                                        [&](const Pending& p) { return p.marker == marker; });
    // A slot patched now must have lost its marker. The other slot keeps the count it had in the
    // input, whatever that was: with only a title given, the title marker must occur 0 times and
    // the customer id marker as often as before.
    const std::size_t expected = patchedNow ? 0 : CountSlotPattern(file, marker);
    if (CountSlotPattern(patched, marker) != expected) {
      error = "the patched file would contain a new copy of a slot marker; change the title";
      return false;
    }
  }
  // The only place where the caller's bytes change, reached after every check on the copy has
  // passed.
  file = std::move(patched);
  return true;
}

}  // namespace torv::customize
