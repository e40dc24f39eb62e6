#include "app/common/device_listing.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "update/device_identity.h"

namespace torv {
namespace {

std::string OpenText(HidPlatform& platform, const std::string& path) {
  OpenStatus status;
  const HidHandle handle = platform.OpenPath(path, OpenMode::kWrite, status);
  if (!IsValidHandle(handle)) {
    std::string text = std::string("no (") + OpenErrorName(status.error);
    if (status.error == OpenError::kBusy && status.errnoValue == EWOULDBLOCK) {
      text += ": another program of ours drives it";
    } else if (status.errnoValue != 0) {
      text += ": " + SystemErrorText(status.errnoValue);
    }
    return text + ")";
  }
  platform.Close(handle);
  return "yes";
}

}  // namespace

int PrintDeviceList(HidPlatform& platform, FILE* out, const PackagesOfDevice& packagesOf) {
  HidEnumeration snapshot;
  if (!platform.Enumerate(snapshot)) {
    std::fprintf(out, "the HID interfaces of this machine cannot be listed\n");
    return 1;
  }
  if (packagesOf) {
    std::fprintf(out, "%-16s %-10s %-12s %-16s %-20s %s\n", "NODE", "USB", "PORT", "OURS", "OPENS READ/WRITE",
                 "PACKAGES");
  } else {
    std::fprintf(out, "%-16s %-10s %-12s %-16s %s\n", "NODE", "USB", "PORT", "OURS", "OPENS READ/WRITE");
  }
  bool oursOpens = false;
  for (const HidInterfaceEntry& entry : snapshot.entries) {
    if (entry.state != InterfaceQuery::kOk) continue;
    char ids[16] = "?";
    if (entry.idsKnown) std::snprintf(ids, sizeof ids, "%04x:%04x", entry.vendorId, entry.productId);
    const OurIdentity identity =
        entry.idsKnown ? IdentifyDevice(entry.vendorId, entry.productId) : OurIdentity::kNone;
    const std::string packages = packagesOf && entry.idsKnown ? packagesOf(entry.vendorId, entry.productId) : "";
    const std::string opens = OpenText(platform, entry.path);
    if ((identity != OurIdentity::kNone || !packages.empty()) && opens == "yes") oursOpens = true;
    const char* port = entry.port.empty() ? "-" : entry.port.c_str();
    const char* ours = identity == OurIdentity::kNone ? "-" : IdentityName(identity);
    if (packagesOf) {
      std::fprintf(out, "%-16s %-10s %-12s %-16s %-20s %s\n", entry.path.c_str(), ids, port, ours, opens.c_str(),
                   packages.empty() ? "-" : packages.c_str());
    } else {
      std::fprintf(out, "%-16s %-10s %-12s %-16s %s\n", entry.path.c_str(), ids, port, ours, opens.c_str());
    }
  }
  if (snapshot.entries.empty()) std::fprintf(out, "(no HID interface at all)\n");
  std::fflush(out);
  return oursOpens ? 0 : 1;
}

}  // namespace torv
