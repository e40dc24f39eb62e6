// For the station benchmarks: N emulated devices from normal firmware, each on a port of its own,
// on real time, with plug changes routed to a station as udev would route them. The devices keep
// no transcript, so that a long run measures the station and not the recording.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "station/station.h"

namespace torv::bench {

// Real time, counting the pauses made on it (every slot's, together) and, when asked, keeping
// their lengths in the order they were made.
class PauseCountingClock final : public Clock {
 public:
  std::uint64_t NowMs() override { return m_real.NowMs(); }
  void SleepMs(std::uint32_t ms) override {
    m_pauses.fetch_add(1, std::memory_order_relaxed);
    if (m_keepLengths) {
      const std::lock_guard lock(m_mutex);
      m_lengths.push_back(ms);
    }
    m_real.SleepMs(ms);
  }
  std::chrono::microseconds WallTimeOf(std::uint64_t ms) override { return m_real.WallTimeOf(ms); }
  std::uint64_t Pauses() const { return m_pauses.load(std::memory_order_relaxed); }
  // Before any pause is made.
  void KeepLengths() { m_keepLengths = true; }
  std::vector<std::uint32_t> Lengths() {
    const std::lock_guard lock(m_mutex);
    return m_lengths;
  }

 private:
  RealClock m_real;
  std::atomic<std::uint64_t> m_pauses{0};
  bool m_keepLengths = false;
  std::mutex m_mutex;
  std::vector<std::uint32_t> m_lengths;
};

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

  // Routes plug changes to `station`, counts its results, starts it and waits until it has a slot
  // for every device and nothing settles any more. False with the reason.
  bool StartStation(Station& station, std::string& error) {
    station.SetEventSink([this](const SlotEvent& event) {
      if (event.kind != SlotEventKind::kResult) return;
      m_results.fetch_add(1);
      m_results.notify_all();
    });
    Route(station);
    if (!station.Start(error)) return false;
    while (station.Views().size() < m_units.size() || !station.Idle()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Until `count` results have come. Woken by each one rather than polling, so that the waiting
  // adds no CPU to a figure.
  void WaitForResults(std::size_t count) {
    for (std::size_t seen = m_results.load(); seen < count; seen = m_results.load()) m_results.wait(seen);
  }

  PauseCountingClock clock;
  sim::EmulatedHidPlatform platform{clock};

 private:
  std::vector<std::unique_ptr<sim::EmulatedDevice>> m_units;
  std::atomic<std::size_t> m_results{0};
};

}  // namespace torv::bench
