// What wakes a station front-end: device changes (with their ports) and stop requests. The real
// program listens to udev and to SIGINT/SIGTERM; tests and the demo push events by hand.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/udev_monitor.h"

namespace torv {

class StationEvents {
 public:
  virtual ~StationEvents() = default;
  // Waits at most `wall` for something to happen; appends the device changes and adds the stop
  // requests that came.
  virtual void Wait(std::chrono::milliseconds wall, std::vector<DeviceChange>& changes, int& stops) = 0;
};

// Events handed over by other threads (the emulated bus's hot-plug callback, a test).
class QueuedStationEvents final : public StationEvents {
 public:
  void Push(DeviceChange change) {
    {
      const std::lock_guard lock(m_mutex);
      m_changes.push_back(std::move(change));
    }
    m_wake.notify_all();
  }
  void RequestStop() {
    {
      const std::lock_guard lock(m_mutex);
      ++m_stops;
    }
    m_wake.notify_all();
  }
  void Wait(std::chrono::milliseconds wall, std::vector<DeviceChange>& changes, int& stops) override {
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, wall, [this] { return !m_changes.empty() || m_stops > 0; });
    changes.insert(changes.end(), m_changes.begin(), m_changes.end());
    m_changes.clear();
    stops += m_stops;
    m_stops = 0;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<DeviceChange> m_changes;
  int m_stops = 0;
};

}  // namespace torv
