// A firmware package as a station uses it: checked once when it is read, then held in memory (the
// image, the manifest, the digest of the file and who signed it), so that nothing is read from
// disk again while it is in use.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/manifest.h"
#include "package/minisign.h"

namespace torv::package {

// Whether a package without a signature file may be used. Only a missing signature is forgiven by
// kTrust: a signature that does not check out, or one by an unknown key, is refused either way.
enum class UnsignedPackages { kRefuse, kTrust };

inline constexpr std::string_view SIGNATURE_SUFFIX = ".minisig";

struct Package {
  std::string path;  // the file it was read from; empty for one checked in memory
  Manifest manifest;
  std::vector<std::uint8_t> image;  // PACKAGE_IMAGE_SIZE bytes, as the manifest describes them
  Sha256Digest fileSha256{};        // of the whole package file, for the records
  bool isSigned = false;
  std::string keyId;           // KeyIdText of the signer; empty when unsigned
  std::string trustedComment;  // of the signature; empty when unsigned
};

// Checks a package held in memory: the signature (signatureText: the .minisig file's text, or
// nullopt when there is none) against keys, then the archive, the manifest, and the manifest
// against the image (size, SHA-256, the customer identifier in the image's firmware tag). False
// with the reason in `reason` (no file name).
bool CheckPackage(std::span<const std::uint8_t> file, const std::optional<std::string_view>& signatureText,
                  const KeyRing& keys, UnsignedPackages unsignedPackages, Package& package,
                  std::string& reason);

// Reads path and path + ".minisig" (each within its size bound) and checks them as above. False
// with one line in `refusal` that names the file and the reason ("pkg.torv.tar: not signed (no
// pkg.torv.tar.minisig beside it)").
bool LoadPackage(const std::string& path, const KeyRing& keys, UnsignedPackages unsignedPackages,
                 Package& package, std::string& refusal);

// The image's customer identifier as the updater reads it (the firmware tag); nullopt without a tag.
std::optional<std::uint16_t> ImageCustomerId(std::span<const std::uint8_t> image);

Sha256Digest Sha256(std::span<const std::uint8_t> bytes);

}  // namespace torv::package
