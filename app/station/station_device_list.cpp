/*
 * Prints the station's device table and, when a package directory is named, the packages that
 * claim each device's USB IDs. The packages are loaded first, with the same choice of keys
 * directory the station makes; the table's callback then looks up a vendor and product pair in
 * what was loaded. A directory that cannot be loaded costs the package texts, not the table.
 */
#include "app/station/station_device_list.h"

#include <utility>

#include "app/common/device_listing.h"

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
      // The first matching role ends the search, so a package is named once: if its loader and
      // update mode A share the IDs, only "loader" appears.
      if (id.vendor != vendorId || id.product != productId) continue;
      text += (text.empty() ? "" : ", ") + loaded->manifest.name + ": " + role;
      break;
    }
  }
  return text;
}

int PrintStationDeviceList(const StationCommandLine& line, HidPlatform& platform, FILE* out, FILE* err) {
  if (line.packagesDir.empty()) return PrintDeviceList(platform, out);
  package::PackageDirectory directory;
  std::vector<std::string> refusals;
  std::string error;
  const package::UnsignedPackages unsignedPackages =
      line.trustUnsigned ? package::UnsignedPackages::kTrust : package::UnsignedPackages::kRefuse;
  if (!package::LoadPackagesWithKeys(line.packagesDir, KeysDirFor(line), unsignedPackages, directory, refusals,
                                     error)) {
    std::fprintf(err, "%s (devices are listed without packages)\n", error.c_str());
  }
  for (const std::string& refusal : refusals) std::fprintf(err, "%s\n", refusal.c_str());
  std::fflush(err);
  // The callback borrows `directory`, which lives until PrintDeviceList has returned.
  return PrintDeviceList(platform, out, [&directory](std::uint16_t vendorId, std::uint16_t productId) {
    return DevicePackagesText(directory, vendorId, productId);
  });
}

}  // namespace torv
