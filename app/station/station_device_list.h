// `torv-station --list-devices`: torv-updater's table, and with --packages a last column naming the
// packages each device belongs to, so that an engineer sees that a variant's devices are found and
// open before the station runs.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/station/station_options.h"
#include "package/package_directory.h"
#include "platform/hid_platform.h"

namespace torv {

// "variant-b: loader, other: normal firmware": the packages whose identity has these USB IDs, each
// with the role they play in it; empty for none.
std::string DevicePackagesText(const package::PackageDirectory& directory, std::uint16_t vendorId,
                             std::uint16_t productId);

// Prints the table to `out`, and on `err` one line for each package file the station would refuse
// (or the reason none can be read). Returns 0 when at least one device of ours (built in, or of a
// package) opened, 1 otherwise.
int PrintStationDeviceList(const StationCommandLine& line, HidPlatform& platform, FILE* out, FILE* err);

}  // namespace torv
