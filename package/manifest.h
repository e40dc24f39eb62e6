// The manifest of a firmware package (manifest.json): what the package is and which product its
// image is for. Read strictly: every field is required, no other field, no key twice, each value of
// its one type and form, every text clean UTF-8; so that what a person reads with `jq` is exactly
// what the station acts on.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/product_identity.h"

namespace torv::package {

inline constexpr int MANIFEST_FORMAT = 1;

using Sha256Digest = std::array<std::uint8_t, 32>;

struct Manifest {
  std::string name;     // 1..MAX_NAME_SIZE bytes of clean UTF-8
  std::string version;  // 1..MAX_VERSION_SIZE bytes of clean UTF-8
  std::size_t imageSize = 0;
  Sha256Digest imageSha256{};
  ProductIdentity product;
};

// The manifest as the package tool writes it: two-space indented JSON, keys in a fixed order, hex
// values as "0x7A51", USB identities as "1209:0006", a final newline.
std::string ManifestJson(const Manifest& manifest);

// Parses text (at most MAX_MANIFEST_SIZE bytes). False with the reason in `error` ("the manifest
// has no field product.chipId", "the manifest's name has a control character ...").
bool ParseManifest(std::string_view text, Manifest& manifest, std::string& error);

// Empty when name and version are acceptable; otherwise why not (also used on the tool's options).
std::string NameFault(std::string_view name);
std::string VersionFault(std::string_view version);

std::string DigestHex(const Sha256Digest& digest);

}  // namespace torv::package
