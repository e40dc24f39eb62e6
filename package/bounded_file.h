// Reading a whole file from outside within a size bound, and showing its path in a message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torv::package {

enum class ReadResult { kRead, kMissing, kRefused };

// Reads the regular file at path, refusing anything larger than maxSize before reading it, and a
// file that grows or shrinks while it is read. kMissing when there is no file (ENOENT), with
// `error` set as for kRefused ("is not a regular file", "is 70000 bytes; at most 65536", ...).
ReadResult ReadBoundedFile(const std::string& path, std::size_t maxSize, std::vector<std::uint8_t>& bytes,
                           std::string& error);

// The path as a message line may show it: clean UTF-8 as it is, any other byte as \xNN.
std::string ShownPath(std::string_view path);

}  // namespace torv::package
