// The station's events on Linux: udev's hot-plug events and the stop signals (SIGINT, SIGTERM and
// SIGHUP), read through a signalfd. BlockStopSignals must run before any thread starts, so that
// every thread leaves the signals to the signalfd instead of dying of them.
#pragma once
#include <functional>
#include <string>
#include <thread>

#include "platform/udev_monitor.h"
#include "station/station_events.h"

namespace torv {

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and every thread it starts later. A
// terminal that goes away sends SIGHUP: it is a stop request like the others, so a dropped session
// never cuts running updates short. SIGPIPE is ignored for the same reason: a reader of our lines
// that is gone makes a write fail, not the program end.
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

// For front-ends whose device changes come from elsewhere (the demo's emulated bus): a thread that
// waits for the stop signals and calls `onStop` for each one. Needs BlockStopSignals first.
class StopSignalForwarder {
 public:
  StopSignalForwarder() = default;
  // Stops and joins the thread.
  ~StopSignalForwarder();
  StopSignalForwarder(const StopSignalForwarder&) = delete;
  StopSignalForwarder& operator=(const StopSignalForwarder&) = delete;

  // False with the reason when the signals cannot be listened to.
  bool Start(std::function<void()> onStop, std::string& error);

 private:
  void Run();

  std::function<void()> m_onStop;
  int m_signalFd = -1;
  int m_wakeFd = -1;  // an eventfd: the destructor's word to the thread
  std::thread m_thread;
};

}  // namespace torv
