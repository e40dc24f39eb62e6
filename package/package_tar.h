// The container of a firmware package: a ustar archive of exactly two plain files, manifest.json
// and image.bin, followed by the end-of-archive blocks. `tar -tvf`, `tar -xf` and
// `tar -xOf FILE manifest.json | jq` read it; `tar --format=ustar -cf FILE manifest.json image.bin`
// (or GNU tar's own format) writes one this reader takes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torv::package {

inline constexpr std::string_view MANIFEST_MEMBER = "manifest.json";
inline constexpr std::string_view IMAGE_MEMBER = "image.bin";
inline constexpr std::size_t TAR_BLOCK = 512;

struct PackageMembers {
  std::string_view manifest;            // points into the archive's bytes
  std::span<const std::uint8_t> image;  // likewise
};

// Reads the archive in `bytes` (bounded by the caller to MAX_PACKAGE_SIZE). Every header's
// checksum and fields are checked, both members must be there once each, each within the archive,
// the manifest at most MAX_MANIFEST_SIZE bytes, and everything after them zero blocks (at least the
// two that end an archive). False with the reason in `error`.
bool ReadPackageTar(std::span<const std::uint8_t> bytes, PackageMembers& members, std::string& error);

// The archive the package tool writes: manifest first, mode 0644, owner root, time 0 (the same
// inputs give the same bytes; minisign's trusted comment carries the signing time).
std::vector<std::uint8_t> WritePackageTar(std::string_view manifest, std::span<const std::uint8_t> image);

}  // namespace torv::package
