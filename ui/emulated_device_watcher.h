// The device watcher of the demo and the tests: relays the emulator's hot-plug callback to the
// dialog thread, and drives the emulated bus with a timer, since the emulator carries out scheduled
// plug changes (a restart's re-plug) only when the platform is called.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <QTimer>

#include "sim/emulated_platform.h"
#include "ui/device_watcher.h"

namespace torv {

class EmulatedDeviceWatcher final : public DeviceWatcher {
  Q_OBJECT

 public:
  // `beforePump` runs on each tick before the platform's due events are processed; tests on
  // virtual time move the clock on there.
  explicit EmulatedDeviceWatcher(sim::EmulatedHidPlatform& platform,
                                 std::chrono::milliseconds pumpInterval = std::chrono::milliseconds(20),
                                 std::function<void()> beforePump = {}, QObject* parent = nullptr);
  ~EmulatedDeviceWatcher() override;

  bool Start() override;
  void Stop() override;

 private:
  // Shared with the platform's callback, which may run on any thread and after this watcher is
  // gone: it posts only while `target` is set, and Stop() clears it under the same lock.
  struct Relay {
    std::mutex mutex;
    EmulatedDeviceWatcher* target = nullptr;
  };

  sim::EmulatedHidPlatform& m_platform;
  std::function<void()> m_beforePump;
  std::shared_ptr<Relay> m_relay = std::make_shared<Relay>();
  QTimer m_pump;
  bool m_started = false;
};

}  // namespace torv
