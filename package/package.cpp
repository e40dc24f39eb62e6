/*
 * Decides whether the bytes of a package file may become a Package. LoadPackage reads the file and
 * its signature within their size bounds and hands both to CheckPackage, which checks the
 * signature, the archive, the manifest and the image in that order and stops at the first failure.
 * Both functions fill a local Package and move it out at the end, so a refusal leaves the caller's
 * package as it was.
 */
#include "package/package.h"

#include <sodium.h>

#include "image/image_tags.h"
#include "package/bounded_file.h"
#include "package/package_limits.h"
#include "package/package_tar.h"

namespace torv::package {
namespace {

// A missing signature (nullopt) is not the same as an empty one: empty text still goes to
// ParseSignature, whatever unsignedPackages says.
bool CheckSignature(std::span<const std::uint8_t> file, const std::optional<std::string_view>& signatureText,
                    const KeyRing& keys, UnsignedPackages unsignedPackages, Package& package,
                    std::string& reason) {
  if (!signatureText) {
    if (unsignedPackages == UnsignedPackages::kRefuse) {
      reason = "not signed (no signature file beside it)";
      return false;
    }
    package.isSigned = false;
    return true;
  }
  Signature signature;
  if (!ParseSignature(*signatureText, signature, reason)) {
    return false;
  }
  // The key ID in the signature only selects which key to try; it proves nothing until
  // VerifySignature has passed with that key.
  const PublicKey* key = keys.Find(signature.keyId);
  if (key == nullptr) {
    reason = "signed by key " + KeyIdText(signature.keyId) + ", which is not among the trusted keys";
    return false;
  }
  if (!VerifySignature(file, signature, *key, reason)) {
    return false;
  }
  package.isSigned = true;
  package.keyId = KeyIdText(signature.keyId);
  package.trustedComment = signature.trustedComment;
  return true;
}

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

std::optional<std::uint16_t> ImageCustomerId(std::span<const std::uint8_t> image) {
  // first<EMBEDDED_IMAGE_SIZE>() below requires at least that many bytes; on a shorter span its
  // behaviour is undefined.
  if (image.size() != EMBEDDED_IMAGE_SIZE) {
    return std::nullopt;
  }
  WorkingImage working{};
  PrepareImage(working, image.first<EMBEDDED_IMAGE_SIZE>());
  // found is kept apart from customerId so that an identifier of 0 in a tag is not mistaken for an
  // image without a tag.
  bool found = false;
  std::uint16_t customerId = 0;
  ScanTags(working, found, customerId);
  return found ? std::optional<std::uint16_t>(customerId) : std::nullopt;
}

bool CheckPackage(std::span<const std::uint8_t> file, const std::optional<std::string_view>& signatureText,
                  const KeyRing& keys, UnsignedPackages unsignedPackages, Package& package,
                  std::string& reason) {
  // Must come before CheckSignature and Sha256, which depend on libsodium.
  if (!InitSodium()) {
    reason = "libsodium could not be started, so no package can be checked";
    return false;
  }
  // Bytes checked in memory have not passed through ReadBoundedFile, so the bound is applied here
  // too.
  if (file.size() > MAX_PACKAGE_SIZE) {
    reason = "it is " + std::to_string(file.size()) + " bytes; a package is at most " +
             std::to_string(MAX_PACKAGE_SIZE);
    return false;
  }
  Package checked;
  // The signature first: nothing of an unsigned or tampered file is parsed unless unsigned
  // packages are trusted by setting.
  if (!CheckSignature(file, signatureText, keys, unsignedPackages, checked, reason)) {
    return false;
  }
  PackageMembers members;
  if (!ReadPackageTar(file, members, reason)) {
    return false;
  }
  if (!ParseManifest(members.manifest, checked.manifest, reason)) {
    return false;
  }
  const Manifest& manifest = checked.manifest;
  if (manifest.imageSize != members.image.size()) {
    reason = "the manifest gives the image as " + std::to_string(manifest.imageSize) +
             " bytes, image.bin is " + std::to_string(members.image.size());
    return false;
  }
  // Two sizes that agree can still be wrong: a manifest and an image.bin that both say 100 bytes
  // pass the test above and are refused here.
  if (members.image.size() != PACKAGE_IMAGE_SIZE) {
    reason = "image.bin is " + std::to_string(members.image.size()) + " bytes; a firmware image is " +
             std::to_string(PACKAGE_IMAGE_SIZE);
    return false;
  }
  if (Sha256(members.image) != manifest.imageSha256) {
    reason = "the SHA-256 of image.bin is " + DigestHex(Sha256(members.image)) + ", not the manifest's " +
             DigestHex(manifest.imageSha256);
    return false;
  }
  // The identifier is taken from the image's own bytes, so a manifest with the right size and
  // digest is still refused when it names another customer.
  const auto imageCustomer = ImageCustomerId(members.image);
  if (!imageCustomer) {
    reason = "image.bin has no firmware tag, so it carries no customer identifier";
    return false;
  }
  if (*imageCustomer != manifest.product.customerId) {
    reason = "the manifest names customer " + FormatHex(manifest.product.customerId, 4) +
             ", the image carries " + FormatHex(*imageCustomer, 4);
    return false;
  }
  // A copy is needed because members.image points into file, which belongs to the caller; in
  // LoadPackage that buffer is gone after the return.
  checked.image.assign(members.image.begin(), members.image.end());
  checked.fileSha256 = Sha256(file);
  package = std::move(checked);
  return true;
}

bool LoadPackage(const std::string& path, const KeyRing& keys, UnsignedPackages unsignedPackages,
                 Package& package, std::string& refusal) {
  const std::string shown = ShownPath(path);
  std::vector<std::uint8_t> file;
  std::string why;
  if (ReadBoundedFile(path, MAX_PACKAGE_SIZE, file, why) != ReadResult::kRead) {
    refusal = shown + ": " + why;
    return false;
  }
  const std::string signaturePath = path + std::string(SIGNATURE_SUFFIX);
  std::vector<std::uint8_t> signatureBytes;
  // A view into signatureBytes, so that vector must stay unchanged until CheckPackage has
  // returned.
  std::optional<std::string_view> signatureText;
  switch (ReadBoundedFile(signaturePath, MAX_SIGNATURE_SIZE, signatureBytes, why)) {
    case ReadResult::kRead:
      signatureText =
          std::string_view(reinterpret_cast<const char*>(signatureBytes.data()), signatureBytes.size());
      break;
    case ReadResult::kMissing:
      break;
    // A signature that exists but cannot be read ends the load here. Treated as missing, it would
    // let kTrust accept the package as unsigned.
    case ReadResult::kRefused:
      refusal = shown + ": its signature " + ShownPath(signaturePath) + " cannot be used: " + why;
      return false;
  }
  Package checked;
  if (!CheckPackage(file, signatureText, keys, unsignedPackages, checked, why)) {
    if (!signatureText && unsignedPackages == UnsignedPackages::kRefuse) {
      why = "not signed (no " + ShownPath(signaturePath) + " beside it)";
    }
    refusal = shown + ": " + why;
    return false;
  }
  // CheckPackage sees bytes and no file name, so the path is added here.
  checked.path = path;
  package = std::move(checked);
  return true;
}

}  // namespace torv::package
