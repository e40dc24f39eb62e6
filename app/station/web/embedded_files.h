// The page's files, built into the program from app/station/web/page/ (cmake/EmbedFiles.cmake).
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace torv {

struct EmbeddedFile {
  std::string_view path;  // the URL path it is served at
  std::string_view contentType;
  std::string_view body;
};

inline constexpr std::size_t EMBEDDED_FILE_COUNT = 4;
extern const std::array<EmbeddedFile, EMBEDDED_FILE_COUNT> EMBEDDED_FILES;

// The file served at `path`, or null.
inline const EmbeddedFile* FindEmbeddedFile(std::string_view path) {
  for (const EmbeddedFile& file : EMBEDDED_FILES) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace torv
