// A small hand-made ELF64 program image for the patching tool's tests: an ELF header, a table of
// program headers and a data area holding the two unpatched slots and the key record where the
// test wants them.
#pragma once
#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/common/slot_format.h"

namespace torv::test {

struct ElfSegment {
  std::uint32_t type;
  std::uint32_t flags;
  std::uint64_t offset;
  std::uint64_t fileSize;
};

inline constexpr std::size_t ELF_DATA_OFFSET = 0x200;
inline constexpr std::size_t ELF_DATA_SIZE = 0x600;
// Default slot positions inside the data area (file offsets).
inline constexpr std::size_t ELF_TITLE_AT = ELF_DATA_OFFSET + 0x40;
inline constexpr std::size_t ELF_CUSTOMER_AT = ELF_DATA_OFFSET + 0x200;
inline constexpr std::size_t ELF_KEY_RECORD_AT = ELF_DATA_OFFSET + 0x500;
inline constexpr std::uint8_t ELF_DEFAULT_KEY = 0x5A;

class TestElf {
 public:
  explicit TestElf(std::uint8_t key = ELF_DEFAULT_KEY) : m_bytes(ELF_DATA_OFFSET + ELF_DATA_SIZE, 0xA5) {
    // Filler is not zero, so a slot check that reads past its own 260 bytes would notice.
    PutSlot(ELF_TITLE_AT, TITLE_MARKER);
    PutSlot(ELF_CUSTOMER_AT, CUSTOMER_ID_MARKER);
    PutKeyRecord(ELF_KEY_RECORD_AT, key);
    m_segments.push_back({PT_LOAD, PF_R | PF_W, ELF_DATA_OFFSET, ELF_DATA_SIZE});
  }

  // The record as the program carries it: marker, zero, key, complement of the key.
  void PutKeyRecord(std::size_t at, std::uint8_t key) {
    std::copy(KEY_RECORD_MARKER.begin(), KEY_RECORD_MARKER.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(at));
    m_bytes[at + KEY_RECORD_KEY_OFFSET - 1] = 0;
    m_bytes[at + KEY_RECORD_KEY_OFFSET] = key;
    m_bytes[at + KEY_RECORD_KEY_OFFSET + 1] = static_cast<std::uint8_t>(~key);
  }

  void PutSlot(std::size_t at, std::string_view marker) {
    const Slot slot = UnpatchedSlot(marker);
    std::copy(slot.begin(), slot.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void ClearSegments() { m_segments.clear(); }
  void AddSegment(const ElfSegment& segment) { m_segments.push_back(segment); }
  std::vector<std::uint8_t>& Bytes() { return m_bytes; }

  // The file with its headers written.
  std::vector<std::uint8_t> Build(std::uint16_t type = ET_EXEC) const {
    std::vector<std::uint8_t> file = m_bytes;
    std::fill(file.begin(), file.begin() + sizeof(Elf64_Ehdr), 0);
    const std::string_view magic(ELFMAG, SELFMAG);
    std::copy(magic.begin(), magic.end(), file.begin());
    file[EI_CLASS] = ELFCLASS64;
    file[EI_DATA] = ELFDATA2LSB;
    file[EI_VERSION] = EV_CURRENT;
    Put(file, offsetof(Elf64_Ehdr, e_type), sizeof(Elf64_Ehdr::e_type), type);
    Put(file, offsetof(Elf64_Ehdr, e_machine), sizeof(Elf64_Ehdr::e_machine), EM_X86_64);
    Put(file, offsetof(Elf64_Ehdr, e_version), sizeof(Elf64_Ehdr::e_version), EV_CURRENT);
    Put(file, offsetof(Elf64_Ehdr, e_phoff), sizeof(Elf64_Ehdr::e_phoff), sizeof(Elf64_Ehdr));  // program headers right after
    Put(file, offsetof(Elf64_Ehdr, e_ehsize), sizeof(Elf64_Ehdr::e_ehsize), sizeof(Elf64_Ehdr));
    Put(file, offsetof(Elf64_Ehdr, e_phentsize), sizeof(Elf64_Ehdr::e_phentsize), sizeof(Elf64_Phdr));
    Put(file, offsetof(Elf64_Ehdr, e_phnum), sizeof(Elf64_Ehdr::e_phnum), m_segments.size());
    for (std::size_t i = 0; i < m_segments.size(); ++i) {
      const std::size_t at = sizeof(Elf64_Ehdr) + i * sizeof(Elf64_Phdr);
      const ElfSegment& s = m_segments[i];
      Put(file, at + offsetof(Elf64_Phdr, p_type), sizeof(Elf64_Phdr::p_type), s.type);
      Put(file, at + offsetof(Elf64_Phdr, p_flags), sizeof(Elf64_Phdr::p_flags), s.flags);
      Put(file, at + offsetof(Elf64_Phdr, p_offset), sizeof(Elf64_Phdr::p_offset), s.offset);
      Put(file, at + offsetof(Elf64_Phdr, p_vaddr), sizeof(Elf64_Phdr::p_vaddr), 0x400000 + s.offset);
      Put(file, at + offsetof(Elf64_Phdr, p_paddr), sizeof(Elf64_Phdr::p_paddr), 0x400000 + s.offset);
      Put(file, at + offsetof(Elf64_Phdr, p_filesz), sizeof(Elf64_Phdr::p_filesz), s.fileSize);
      Put(file, at + offsetof(Elf64_Phdr, p_memsz), sizeof(Elf64_Phdr::p_memsz), s.fileSize);
      Put(file, at + offsetof(Elf64_Phdr, p_align), sizeof(Elf64_Phdr::p_align), 0x1000);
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
