// `torv-updater --list-devices`: what a station engineer needs to tell "no device" from "no
// permission" or "in use": every HID interface with its node, USB IDs and port, whether it is one
// of ours, and whether it opens for reading and writing.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/hid_platform.h"

namespace torv {

// The packages a device with these USB IDs is one of ("variant-b: loader"); empty for none.
using PackagesOfDevice = std::function<std::string(std::uint16_t vendorId, std::uint16_t productId)>;

// Prints the table to `out`. Returns 0 when at least one of our devices opened, 1 otherwise. With
// `packagesOf` (a station with packages), a last column names each device's packages, and a
// device of a package's identity counts as ours.
int PrintDeviceList(HidPlatform& platform, FILE* out, const PackagesOfDevice& packagesOf = {});

}  // namespace torv
