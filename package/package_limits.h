// The bounds every file of a firmware package is read within. Anything larger is refused before
// it is read: these files come from outside (a release engineer, a copy, a repository).
#pragma once
#include <cstddef>

#include "image/image_tags.h"

namespace torv::package {

// A package is a ustar file of two members; 64 KiB leave room for a manifest of the largest size and
// a plain tar's padding to its record size (10240 bytes).
inline constexpr std::size_t MAX_PACKAGE_SIZE = std::size_t{64} * 1024;
inline constexpr std::size_t MAX_MANIFEST_SIZE = std::size_t{8} * 1024;
// The image is the whole 32768-byte firmware file, as a program builds it in.
inline constexpr std::size_t PACKAGE_IMAGE_SIZE = EMBEDDED_IMAGE_SIZE;
// minisign writes some 350 bytes; its trusted comment is at most about 1 KiB.
inline constexpr std::size_t MAX_SIGNATURE_SIZE = std::size_t{4} * 1024;
inline constexpr std::size_t MAX_TRUSTED_COMMENT_SIZE = 1024;
inline constexpr std::size_t MAX_PUBLIC_KEY_FILE_SIZE = std::size_t{4} * 1024;
inline constexpr std::size_t MAX_KEYS = 64;

// Package files a station reads from its directory.
inline constexpr std::size_t MAX_PACKAGES = 256;

inline constexpr std::size_t MAX_NAME_SIZE = 64;
inline constexpr std::size_t MAX_VERSION_SIZE = 32;

}  // namespace torv::package
