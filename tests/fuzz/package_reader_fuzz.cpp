// The package reader on anything a package file, its signature or a key file can hold. Byte 0 picks
// what the rest is: a package checked with unsigned packages trusted (so the archive, the manifest
// and the image checks all run), a signature file, a public key file, or a manifest alone.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_targets.h"
#include "package/clean_text.h"
#include "package/manifest.h"
#include "package/minisign.h"
#include "package/package.h"
#include "package/package_limits.h"

namespace torv::fuzz {

int PackageReader(const std::uint8_t* data, std::size_t size) {
  using namespace torv::package;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  std::string error;
  switch (data[0] % 4) {
    case 0: {
      Package package;
      if (CheckPackage(rest, std::nullopt, KeyRing{}, UnsignedPackages::kTrust, package, error)) {
        TORV_FUZZ_CHECK(rest.size() <= MAX_PACKAGE_SIZE);
        TORV_FUZZ_CHECK(package.image.size() == PACKAGE_IMAGE_SIZE);
        TORV_FUZZ_CHECK(Sha256(package.image) == package.manifest.imageSha256);
        TORV_FUZZ_CHECK(ImageCustomerId(package.image) == package.manifest.product.customerId);
        TORV_FUZZ_CHECK(CleanTextFault(package.manifest.name).empty());
        TORV_FUZZ_CHECK(CleanTextFault(package.manifest.version).empty());
        TORV_FUZZ_CHECK(!package.isSigned);
      } else {
        TORV_FUZZ_CHECK(!error.empty());
        TORV_FUZZ_CHECK(error.find('\n') == std::string::npos);
      }
      // The same bytes with a signature by no trusted key are never taken.
      const std::string signature =
          "untrusted comment: "
          "x\nRUQ+KP27kGh3L6dEcRTKhKVJjtJzEI723ngEeDie4WMROyws4Wz+KMMQW8NWbvamG2ypQsVz3sCyvDFGWmA/"
          "MG2oXzniHmJcygg=\ntrusted comment: x\n"
          "EsesYDnHKHfRPaT46R/QkcdloTBnhZ5zYqM4cpLyMBJG8racj5bcqWgVPMVmj0MZUKD4IKjHRQjb852tyPWSAw==\n";
      TORV_FUZZ_CHECK(!CheckPackage(rest, signature, KeyRing{}, UnsignedPackages::kTrust, package, error));
      break;
    }
    case 1: {
      Signature signature;
      if (ParseSignature(text, signature, error)) {
        TORV_FUZZ_CHECK(CleanTextFault(signature.trustedComment, true).empty());
        TORV_FUZZ_CHECK(signature.trustedComment.size() <= MAX_TRUSTED_COMMENT_SIZE);
      }
      break;
    }
    case 2: {
      PublicKey key;
      if (ParsePublicKey(text, key, error)) {
        const std::string id = KeyIdText(key.id);
        TORV_FUZZ_CHECK(!id.empty() && id.size() <= 16);
      }
      break;
    }
    default: {
      Manifest manifest;
      if (ParseManifest(text, manifest, error)) {
        // What is read writes back to a manifest that reads the same.
        Manifest again;
        TORV_FUZZ_CHECK(ParseManifest(ManifestJson(manifest), again, error));
        TORV_FUZZ_CHECK(ManifestJson(again) == ManifestJson(manifest));
        TORV_FUZZ_CHECK(IdentityFault(manifest.product).empty());
      } else {
        TORV_FUZZ_CHECK(!error.empty());
      }
      break;
    }
  }
  return 0;
}

}  // namespace torv::fuzz
