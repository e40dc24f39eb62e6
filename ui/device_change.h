// The device-change notification as the dialog's handler sees it: an event code and, for arrival
// and removal, a broadcast header whose device type says what kind of device it was. The watchers
// (udev, emulator) turn their events into these, so OnDeviceChange filters exactly one shape.
#pragma once
#include <cstdint>

namespace torv {

inline constexpr unsigned DBT_DEVICEARRIVAL = 0x8000;
inline constexpr unsigned DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

struct DeviceBroadcastHeader {
  std::uint32_t size = sizeof(DeviceBroadcastHeader);
  std::uint32_t deviceType = DBT_DEVTYP_DEVICEINTERFACE;
  std::uint32_t reserved = 0;
};

}  // namespace torv
