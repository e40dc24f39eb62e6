// Several emulated devices, each on its own USB port of one emulated bus, and a station over them,
// on real time running kScale times faster (each slot has threads of its own that wait on timers,
// so there is no single thread that could move virtual time on). Plug changes reach the station as
// the udev events would, with their ports.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "sim/scaled_clock.h"
#include "station/station.h"
#include "support/temp_dir.h"

namespace torv::test {

inline constexpr std::uint32_t kScale = 20;

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Polls `done` until it holds or `wall` has passed.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds wall = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + wall;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class StationRig {
 public:
  explicit StationRig(std::size_t count, sim::DeviceOptions options = {}) : platform(clock) {
    for (std::size_t i = 0; i < count; ++i) AddDevice(options, true);
    platform.StartEventThread();
  }
  ~StationRig() {
    platform.SetHotplugCallback(nullptr);
    station.reset();
    platform.StopEventThread();
  }
  StationRig(const StationRig&) = delete;
  StationRig& operator=(const StationRig&) = delete;

  sim::EmulatedHidPlatform::SlotId AddDevice(sim::DeviceOptions options, bool plugNow) {
    devices.push_back(std::make_unique<sim::EmulatedDevice>(options));
    return platform.AttachDevice(*devices.back(), plugNow);
  }

  // A station over the bus, its events routed from the emulated hot-plug, records in the temp dir.
  Station& MakeStation(StationOptions options = {}) {
    options.recordPath = options.recordPath.empty() ? RecordPath() : options.recordPath;
    if (options.customerIdText.empty()) options.customerIdText = "00";
    options.host = "bench";
    options.version = "test";
    StationWiring wiring;
    wiring.platform = &platform;
    wiring.clock = &clock;
    station = std::make_unique<Station>(options, wiring);
    station->SetEventSink([this](const SlotEvent& event) {
      const std::lock_guard lock(m_eventsMutex);
      m_events.push_back(event);
    });
    platform.SetHotplugCallback([this](bool arrived, const std::string& port) {
      if (station) station->DeviceChanged(arrived, port);
    });
    return *station;
  }

  std::string RecordPath() const { return dir.Path() + "/updates.jsonl"; }
  std::vector<SlotEvent> Events() {
    const std::lock_guard lock(m_eventsMutex);
    return m_events;
  }
  std::size_t Results() {
    std::size_t count = 0;
    for (const SlotEvent& event : Events()) count += event.kind == SlotEventKind::kResult ? 1 : 0;
    return count;
  }
  bool WaitForResults(std::size_t count) {
    return WaitFor([&] { return Results() >= count && station->Idle(); });
  }
  std::string PortOf(std::size_t device) { return "1-" + std::to_string(device + 1); }

  TempDir dir;
  sim::ScaledClock clock{kScale};
  sim::EmulatedHidPlatform platform;
  std::vector<std::unique_ptr<sim::EmulatedDevice>> devices;
  std::unique_ptr<Station> station;  // before the platform goes

 private:
  std::mutex m_eventsMutex;
  std::vector<SlotEvent> m_events;
};

}  // namespace torv::test
