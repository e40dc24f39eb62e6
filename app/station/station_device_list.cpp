#include "app/station/station_device_list.h"

#include <utility>

#include "app/common/device_listing.h"
#include "package/minisign.h"

namespace torv {

std::string DevicePackagesText(const package::PackageDirectory& directory, std::uint16_t vendorId,
                             std::uint16_t productId) {
  std::string text;
  for (const auto& loaded : directory.packages) {
    const package::ProductIdentity& product = loaded->manifest.product;
    const std::pair<package::UsbId, const char*> roles[] = {{product.normalFirmware, "normal firmware"},
                                                            {product.loader, "loader"},
                                                            {product.updateModeA, "update mode A"},
                                                            {product.updateModeB, "update mode B"}};
    for (const auto& [id, role] : roles) {
      if (id.vendor != vendorId || id.product != productId) continue;
      text += (text.empty() ? "" : ", ") + loaded->manifest.name + ": " + role;
      break;
    }
  }
  return text;
}

int PrintStationDeviceList(const StationCommandLine& line, HidPlatform& platform, FILE* out, FILE* err) {
  if (line.packagesDir.empty()) return PrintDeviceList(platform, out);
  package::KeyRing keys;
  package::PackageDirectory directory;
  std::string error;
  bool ok = package::InitSodium();
  if (!ok) error = "the signature library (libsodium) cannot start: no package can be checked";
  const std::string keysDir = line.keysDir.empty() ? DefaultKeysDir(line) : line.keysDir;
  if (ok && !keysDir.empty()) {
    ok = package::LoadKeyDirectory(keysDir, keys, error);
    if (!ok) error = "keys: " + error;
  }
  const package::UnsignedPackages unsignedPackages =
      line.trustUnsigned ? package::UnsignedPackages::kTrust : package::UnsignedPackages::kRefuse;
  if (ok) {
    ok = package::LoadPackageDirectory(line.packagesDir, keys, unsignedPackages, directory, error);
    if (!ok) error = "packages: " + error;
  }
  if (!ok) {
    std::fprintf(err, "%s (devices are listed without packages)\n", error.c_str());
  } else {
    for (const std::string& refusal : keys.refusals) std::fprintf(err, "%s\n", refusal.c_str());
    for (const std::string& refusal : directory.refusals) std::fprintf(err, "%s\n", refusal.c_str());
  }
  std::fflush(err);
  return PrintDeviceList(platform, out, [&directory](std::uint16_t vendorId, std::uint16_t productId) {
    return DevicePackagesText(directory, vendorId, productId);
  });
}

}  // namespace torv
