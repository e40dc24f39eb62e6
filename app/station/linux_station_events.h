// The station's events on Linux: udev's hot-plug events and SIGINT/SIGTERM, read through a
// signalfd. BlockStopSignals must run before any thread starts, so that every thread leaves the
// two signals to the signalfd instead of dying of them.
#pragma once
#include <string>

#include "platform/udev_monitor.h"
#include "station/station_events.h"

namespace torv {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts later.
void BlockStopSignals();

class LinuxStationEvents final : public StationEvents {
 public:
  LinuxStationEvents() = default;
  ~LinuxStationEvents() override;
  LinuxStationEvents(const LinuxStationEvents&) = delete;
  LinuxStationEvents& operator=(const LinuxStationEvents&) = delete;

  // False with the reason when neither udev nor the signals can be listened to.
  bool Start(std::string& error);
  void Wait(std::chrono::milliseconds wall, std::vector<DeviceChange>& changes, int& stops) override;

 private:
  UdevMonitor m_monitor;
  int m_signalFd = -1;
};

}  // namespace torv
