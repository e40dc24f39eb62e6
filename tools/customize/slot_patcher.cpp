#include "tools/customize/slot_patcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

#include "app/slot_format.h"

namespace torv::customize {
namespace {

std::string Hex2(unsigned value) {
  static constexpr std::string_view DIGITS = "0123456789ABCDEF";
  std::string text = "0x";
  text += DIGITS[(value >> 4U) & 0xFU];
  text += DIGITS[value & 0xFU];
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to maxDigits hexadecimal digits, optional 0x prefix.
bool ParseHex(std::string_view text, std::size_t maxDigits, unsigned& value) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > maxDigits) {
    return false;
  }
  value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) {
      return false;
    }
    value = (value << 4U) | static_cast<unsigned>(digit);
  }
  return true;
}

std::vector<std::uint8_t> SlotPattern(std::string_view marker) {
  std::vector<std::uint8_t> pattern(SLOT_PREFIX.size() + marker.size() + 1, 0);
  std::copy(SLOT_PREFIX.begin(), SLOT_PREFIX.end(), pattern.begin());
  std::copy(marker.begin(), marker.end(), pattern.begin() + static_cast<std::ptrdiff_t>(SLOT_PREFIX.size()));
  return pattern;
}

constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

// Offset of the first occurrence of pattern at or after from, or NOT_FOUND.
std::size_t FindPattern(std::span<const std::uint8_t> file, const std::vector<std::uint8_t>& pattern,
                        std::size_t from) {
  if (from > file.size()) {
    return NOT_FOUND;
  }
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
  const auto found = searcher(file.begin() + static_cast<std::ptrdiff_t>(from), file.end()).first;
  return found == file.end() ? NOT_FOUND : static_cast<std::size_t>(found - file.begin());
}

// Bounded reads of ELF header fields in the file's own byte order.
class ElfReader {
 public:
  explicit ElfReader(std::span<const std::uint8_t> file) : m_file(file) {}

  bool Is64() const { return m_file[4] == 2; }
  bool BigEndian() const { return m_file[5] == 2; }

  bool Read(std::uint64_t offset, std::size_t width, std::uint64_t& value) const {
    if (offset > m_file.size() || width > m_file.size() - offset) {
      return false;
    }
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t index = BigEndian() ? i : width - 1 - i;
      value = (value << 8U) | m_file[static_cast<std::size_t>(offset) + index];
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> m_file;
};

constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t PT_GNU_RELRO = 0x6474E552;
constexpr std::uint32_t PF_W = 2;

struct Segment {
  std::uint64_t type;
  std::uint64_t flags;
  std::uint64_t offset;
  std::uint64_t fileSize;
};

// Calls visit for each program header; false when the table lies outside the file.
bool ForEachSegment(std::span<const std::uint8_t> file, const std::function<void(const Segment&)>& visit) {
  if (file.size() < 16) {
    return false;
  }
  const ElfReader elf(file);
  const bool is64 = elf.Is64();
  std::uint64_t tableOffset = 0;
  std::uint64_t entrySize = 0;
  std::uint64_t count = 0;
  if (!elf.Read(is64 ? 0x20 : 0x1C, is64 ? 8 : 4, tableOffset) || !elf.Read(is64 ? 0x36 : 0x2A, 2, entrySize) ||
      !elf.Read(is64 ? 0x38 : 0x2C, 2, count)) {
    return false;
  }
  const std::uint64_t minimumEntry = is64 ? 56 : 32;
  if (count == 0 || entrySize < minimumEntry || tableOffset > file.size() ||
      count > (file.size() - tableOffset) / entrySize) {
    return false;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = tableOffset + i * entrySize;
    Segment segment{};
    const bool ok = is64 ? elf.Read(at, 4, segment.type) && elf.Read(at + 4, 4, segment.flags) &&
                               elf.Read(at + 8, 8, segment.offset) && elf.Read(at + 32, 8, segment.fileSize)
                         : elf.Read(at, 4, segment.type) && elf.Read(at + 4, 4, segment.offset) &&
                               elf.Read(at + 16, 4, segment.fileSize) && elf.Read(at + 24, 4, segment.flags);
    if (!ok) {
      return false;
    }
    visit(segment);
  }
  return true;
}

bool Contains(const Segment& segment, std::uint64_t offset, std::uint64_t length) {
  return offset >= segment.offset && offset - segment.offset <= segment.fileSize &&
         length <= segment.fileSize - (offset - segment.offset);
}

bool Overlaps(const Segment& segment, std::uint64_t offset, std::uint64_t length) {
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
  if (text.size() > TITLE_MAX_LENGTH) {
    error = "the title is " + std::to_string(text.size()) + " characters long; at most " +
            std::to_string(TITLE_MAX_LENGTH) + " fit in the slot";
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) {
      error = "the title has a control or non-ASCII character (byte " + Hex2(c) + ") at position " +
              std::to_string(i + 1) + "; only printable ASCII characters are allowed";
      return false;
    }
  }
  if (text == TITLE_MARKER) {
    error = "the title is the slot's marker text, which the program reads as 'not customised'";
    return false;
  }
  title = std::string(text);
  return true;
}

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
  if (!ParseHex(text, 2, value) || value == 0) {
    error = "key '" + std::string(text) + "' is not a non-zero one-byte hexadecimal number such as 0x5A";
    return false;
  }
  key = static_cast<std::uint8_t>(value);
  return true;
}

bool CheckElfProgram(std::span<const std::uint8_t> file, std::string& error) {
  static constexpr std::array<std::uint8_t, 4> MAGIC = {0x7F, 'E', 'L', 'F'};
  if (file.size() < 16 || !std::equal(MAGIC.begin(), MAGIC.end(), file.begin())) {
    error = "not an ELF file";
    return false;
  }
  const bool knownClass = file[4] == 1 || file[4] == 2;
  const bool knownOrder = file[5] == 1 || file[5] == 2;
  if (!knownClass || !knownOrder || file[6] != 1 || file.size() < (file[4] == 2 ? 64U : 52U)) {
    error = "not a valid ELF file (unknown class, byte order or version, or header cut short)";
    return false;
  }
  std::uint64_t type = 0;
  ElfReader(file).Read(16, 2, type);
  if (type != 2 && type != 3) {
    error = "the ELF file is not a program (it is neither an executable nor a shared object)";
    return false;
  }
  if (!ForEachSegment(file, [](const Segment&) {})) {
    error = "the ELF file has no readable program header table";
    return false;
  }
  return true;
}

std::size_t CountSlotPattern(std::span<const std::uint8_t> file, std::string_view marker) {
  const std::vector<std::uint8_t> pattern = SlotPattern(marker);
  std::size_t count = 0;
  for (std::size_t at = FindPattern(file, pattern, 0); at != NOT_FOUND; at = FindPattern(file, pattern, at + 1)) {
    ++count;
  }
  return count;
}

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
  if (SLOT_SIZE > file.size() - at ||
      !std::all_of(file.begin() + static_cast<std::ptrdiff_t>(at + pattern.size()),
                   file.begin() + static_cast<std::ptrdiff_t>(at + SLOT_SIZE),
                   [](std::uint8_t b) { return b == 0; })) {
    error = "the " + std::string(name) + " slot is damaged (its bytes after the marker are not all zero)";
    return false;
  }
  bool writable = false;
  bool readOnlyAfterStart = false;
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

bool PatchProgram(std::vector<std::uint8_t>& file, const PatchRequest& request, std::string& error) {
  if (!request.title && !request.customerId) {
    error = "nothing to patch: give --title, --customer-id or both";
    return false;
  }
  if (request.key == 0) {
    error = "the key must not be zero";
    return false;
  }
  if (!CheckElfProgram(file, error)) {
    return false;
  }

  struct Pending {
    std::string_view marker;
    std::size_t offset;
    Slot slot;
  };
  std::vector<Pending> pending;

  if (request.title) {
    std::size_t offset = 0;
    if (!LocateSlot(file, TITLE_MARKER, "title", offset, error)) {
      return false;
    }
    Slot slot = ReadSlotAt(file, offset);
    const std::vector<std::uint8_t> text(request.title->begin(), request.title->end());
    if (!WriteScrambledSlot(slot, TITLE_MARKER, text, request.key)) {
      error = "the title does not fit in the slot";
      return false;
    }
    // Read it back the way the program does: a title whose scrambled bytes spell the marker
    // would come out as the default.
    Slot check = slot;
    UnscrambleSlot(check, TITLE_MARKER, request.key);
    if (SlotTitleText(check, TITLE_MARKER, {}) != *request.title || !IsSlotPatched(check, TITLE_MARKER)) {
      error = "with key " + Hex2(request.key) +
              " this title would read back as 'not customised'; change a character or the key";
      return false;
    }
    pending.push_back({TITLE_MARKER, offset, slot});
  }

  if (request.customerId) {
    std::size_t offset = 0;
    if (!LocateSlot(file, CUSTOMER_ID_MARKER, "customer id", offset, error)) {
      return false;
    }
    Slot slot = ReadSlotAt(file, offset);
    const std::array<std::uint8_t, 2> value = {static_cast<std::uint8_t>(*request.customerId & 0xFFU),
                                               static_cast<std::uint8_t>(*request.customerId >> 8U)};
    WriteScrambledSlot(slot, CUSTOMER_ID_MARKER, value, request.key);
    Slot check = slot;
    UnscrambleSlot(check, CUSTOMER_ID_MARKER, request.key);
    if (SlotCustomerIdText(check, CUSTOMER_ID_MARKER, 0) != FormatCustomerId(*request.customerId) ||
        !IsSlotPatched(check, CUSTOMER_ID_MARKER)) {
      error = "with key " + Hex2(request.key) + " this customer id would read back wrongly";
      return false;
    }
    pending.push_back({CUSTOMER_ID_MARKER, offset, slot});
  }

  // Patch a copy, so that a refusal below leaves the caller's bytes as they were.
  std::vector<std::uint8_t> patched = file;
  for (const Pending& p : pending) {
    if (!WriteSlotAt(patched, p.offset, p.slot)) {
      error = "internal error: slot outside the file";
      return false;
    }
  }
  // Scrambled bytes next to other data could in theory spell a marker pattern anew; the file must
  // keep exactly the slots still to be customised, so a later run finds them unambiguously.
  for (std::string_view marker : {TITLE_MARKER, CUSTOMER_ID_MARKER}) {
    const bool patchedNow = std::any_of(pending.begin(), pending.end(),
                                        [&](const Pending& p) { return p.marker == marker; });
    const std::size_t expected = patchedNow ? 0 : CountSlotPattern(file, marker);
    if (CountSlotPattern(patched, marker) != expected) {
      error = "the patched file would contain a new copy of a slot marker; change the title";
      return false;
    }
  }
  file = std::move(patched);
  return true;
}

}  // namespace torv::customize
