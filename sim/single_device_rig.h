// One emulated device plugged into a virtual-time platform: the usual test bench. Members are
// declared so that the platform goes before the device it points to.
#pragma once
#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "sim/virtual_clock.h"

namespace torv::sim {

struct SingleDeviceRig {
  explicit SingleDeviceRig(DeviceOptions options = {}) : device(options), platform(clock) {
    slot = platform.AttachDevice(device);
  }

  VirtualClock clock;
  EmulatedDevice device;
  EmulatedHidPlatform platform;
  EmulatedHidPlatform::SlotId slot = 0;
};

}  // namespace torv::sim
