// `torv-updater --list-devices`: what a station engineer needs to tell "no device" from "no
// permission" or "in use": every HID interface with its node, USB IDs and port, whether it is one
// of ours, and whether it opens for reading and writing.
#pragma once
#include <cstdio>

#include "platform/hid_platform.h"

namespace torv {

// Prints the table to `out`. Returns 0 when at least one of our devices opened, 1 otherwise.
int PrintDeviceList(HidPlatform& platform, FILE* out);

}  // namespace torv
