// A small hand-made ELF64 program image for the patching tool's tests: an ELF header, a table of
// program headers and a data area holding the two unpatched slots where the test wants them.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/slot_format.h"

namespace torv::test {

struct ElfSegment {
  std::uint32_t type;
  std::uint32_t flags;
  std::uint64_t offset;
  std::uint64_t fileSize;
};

inline constexpr std::uint32_t ELF_PT_LOAD = 1;
inline constexpr std::uint32_t ELF_PT_GNU_RELRO = 0x6474E552;
inline constexpr std::uint32_t ELF_PF_R = 4;
inline constexpr std::uint32_t ELF_PF_W = 2;

inline constexpr std::size_t ELF_DATA_OFFSET = 0x200;
inline constexpr std::size_t ELF_DATA_SIZE = 0x600;
// Default slot positions inside the data area (file offsets).
inline constexpr std::size_t ELF_TITLE_AT = ELF_DATA_OFFSET + 0x40;
inline constexpr std::size_t ELF_CUSTOMER_AT = ELF_DATA_OFFSET + 0x200;

class TestElf {
 public:
  TestElf() : m_bytes(ELF_DATA_OFFSET + ELF_DATA_SIZE, 0xA5) {
    // Filler is not zero, so a slot check that reads past its own 260 bytes would notice.
    PutSlot(ELF_TITLE_AT, TITLE_MARKER);
    PutSlot(ELF_CUSTOMER_AT, CUSTOMER_ID_MARKER);
    m_segments.push_back({ELF_PT_LOAD, ELF_PF_R | ELF_PF_W, ELF_DATA_OFFSET, ELF_DATA_SIZE});
  }

  void PutSlot(std::size_t at, std::string_view marker) {
    const Slot slot = UnpatchedSlot(marker);
    std::copy(slot.begin(), slot.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void ClearSegments() { m_segments.clear(); }
  void AddSegment(const ElfSegment& segment) { m_segments.push_back(segment); }
  std::vector<std::uint8_t>& Bytes() { return m_bytes; }

  // The file with its headers written; type 2 is an executable.
  std::vector<std::uint8_t> Build(std::uint16_t type = 2) const {
    std::vector<std::uint8_t> file = m_bytes;
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), file.begin());
    std::fill(file.begin() + 7, file.begin() + 64, 0);
    Put(file, 16, 2, type);
    Put(file, 18, 2, 62);  // x86-64
    Put(file, 20, 4, 1);
    Put(file, 0x20, 8, 64);  // program headers right after the ELF header
    Put(file, 0x34, 2, 64);
    Put(file, 0x36, 2, 56);
    Put(file, 0x38, 2, m_segments.size());
    for (std::size_t i = 0; i < m_segments.size(); ++i) {
      const std::size_t at = 64 + i * 56;
      const ElfSegment& s = m_segments[i];
      Put(file, at, 4, s.type);
      Put(file, at + 4, 4, s.flags);
      Put(file, at + 8, 8, s.offset);
      Put(file, at + 16, 8, 0x400000 + s.offset);
      Put(file, at + 24, 8, 0x400000 + s.offset);
      Put(file, at + 32, 8, s.fileSize);
      Put(file, at + 40, 8, s.fileSize);
      Put(file, at + 48, 8, 0x1000);
    }
    return file;
  }

  static Slot UnpatchedSlot(std::string_view marker) {
    Slot slot{};
    slot[0] = '5';
    slot[1] = '0';
    std::copy(marker.begin(), marker.end(), slot.begin() + 2);
    return slot;
  }

  static void Put(std::vector<std::uint8_t>& file, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = 0; i < width; ++i) {
      file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }

 private:
  std::vector<std::uint8_t> m_bytes;
  std::vector<ElfSegment> m_segments;
};

}  // namespace torv::test
