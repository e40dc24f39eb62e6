// Reading the program file to patch and writing the patched copy. Both return false with a message
// for the operator in `error`.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace torv::customize {

// Larger files are refused before reading: a program of ours is a few megabytes.
inline constexpr std::size_t MAX_PROGRAM_SIZE = std::size_t{256} * 1024 * 1024;

struct ProgramFile {
  std::vector<std::uint8_t> bytes;
  mode_t mode = 0;  // permission bits only
  dev_t device = 0;
  ino_t inode = 0;
};

// Reads a whole regular file of at most MAX_PROGRAM_SIZE bytes; the file is opened read-only.
bool ReadProgramFile(const std::string& path, ProgramFile& program, std::string& error);

// True when path names an existing file that is the same file as program (also through links).
bool IsSameFile(const std::string& path, const ProgramFile& program);

// Writes bytes to a new temporary file in path's directory with the given permission bits and
// renames it over path, so path is either untouched or complete. The temporary file is removed on
// failure.
bool WriteFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode,
                        std::string& error);

}  // namespace torv::customize
