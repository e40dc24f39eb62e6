// For the station benchmarks: N emulated devices from normal firmware, each on a port of its own,
// on real time, with plug changes routed to a station as udev would route them. The devices keep
// no transcript, so that a long run measures the station and not the recording.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "station/station.h"

namespace torv::bench {

class EmulatedBus {
 public:
  explicit EmulatedBus(std::size_t devices) {
    for (std::size_t i = 0; i < devices; ++i) {
      m_units.push_back(std::make_unique<sim::EmulatedDevice>());
      m_units.back()->GetTranscript().SetEnabled(false);
      platform.AttachDevice(*m_units.back());
    }
    platform.StartEventThread();
  }
  ~EmulatedBus() {
    platform.SetHotplugCallback(nullptr);
    platform.StopEventThread();
  }
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  StationWiring Wiring() {
    StationWiring wiring;
    wiring.platform = &platform;
    wiring.clock = &clock;
    return wiring;
  }
  // Plug changes reach `station` until Unroute (before the station goes).
  void Route(Station& station) {
    platform.SetHotplugCallback(
        [&station](bool arrived, const std::string& port) { station.DeviceChanged(arrived, port); });
  }
  void Unroute() { platform.SetHotplugCallback(nullptr); }

  RealClock clock;
  sim::EmulatedHidPlatform platform{clock};

 private:
  std::vector<std::unique_ptr<sim::EmulatedDevice>> m_units;
};

}  // namespace torv::bench
