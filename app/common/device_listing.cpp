/*
 * Takes one snapshot of the HID interfaces and prints a row for each entry whose query succeeded.
 * Whether an interface opens is found out by opening it for writing and closing it again, so the
 * listing touches each listed device. Those opens also decide the return value.
 */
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
    // This pair gets its own words because the system's text for EWOULDBLOCK would not tell the
    // reader who holds the device.
    if (status.error == OpenError::kBusy && status.errnoValue == EWOULDBLOCK) {
      text += ": another program of ours drives it";
    } else if (status.errnoValue != 0) {
      text += ": " + SystemErrorText(status.errnoValue);
    }
    return text + ")";
  }
  // The handle only served to prove that the open works; without the close each such row would
  // leave one open.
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
  // The packages' column only for a station with packages: torv-updater's table stays as it was.
  const auto row = [&](const char* node, const char* ids, const char* port, const char* ours, const char* opens,
                       const char* packages) {
    if (packagesOf) {
      std::fprintf(out, "%-16s %-10s %-12s %-16s %-20s %s\n", node, ids, port, ours, opens, packages);
    } else {
      std::fprintf(out, "%-16s %-10s %-12s %-16s %s\n", node, ids, port, ours, opens);
    }
  };
  row("NODE", "USB", "PORT", "OURS", "OPENS READ/WRITE", "PACKAGES");
  bool oursOpens = false;
  for (const HidInterfaceEntry& entry : snapshot.entries) {
    if (entry.state != InterfaceQuery::kOk) continue;
    // Stays "?" when the IDs are unknown; such a row counts as not ours, and packagesOf is not
    // asked about it.
    char ids[16] = "?";
    if (entry.idsKnown) std::snprintf(ids, sizeof ids, "%04x:%04x", entry.vendorId, entry.productId);
    const OurIdentity identity =
        entry.idsKnown ? IdentifyDevice(entry.vendorId, entry.productId) : OurIdentity::kNone;
    // An empty packagesOf must not be called: std::function would throw.
    const std::string packages = packagesOf && entry.idsKnown ? packagesOf(entry.vendorId, entry.productId) : "";
    const std::string opens = OpenText(platform, entry.path);
    // Relies on OpenText returning exactly "yes" on success, so change the two together.
    if ((identity != OurIdentity::kNone || !packages.empty()) && opens == "yes") oursOpens = true;
    row(entry.path.c_str(), ids, entry.port.empty() ? "-" : entry.port.c_str(),
        identity == OurIdentity::kNone ? "-" : IdentityName(identity), opens.c_str(),
        packages.empty() ? "-" : packages.c_str());
  }
  if (snapshot.entries.empty()) std::fprintf(out, "(no HID interface at all)\n");
  std::fflush(out);
  return oursOpens ? 0 : 1;
}

}  // namespace torv
