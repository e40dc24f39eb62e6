#include "ui/emulated_device_watcher.h"

namespace torv {

EmulatedDeviceWatcher::EmulatedDeviceWatcher(sim::EmulatedHidPlatform& platform,
                                             std::chrono::milliseconds pumpInterval,
                                             std::function<void()> beforePump, QObject* parent)
    : DeviceWatcher(parent), m_platform(platform), m_beforePump(std::move(beforePump)) {
  m_pump.setInterval(pumpInterval);
  connect(&m_pump, &QTimer::timeout, this, [this] {
    if (m_beforePump) m_beforePump();
    m_platform.ProcessEvents();
  });
}

EmulatedDeviceWatcher::~EmulatedDeviceWatcher() { Stop(); }

bool EmulatedDeviceWatcher::Start() {
  if (m_started) return true;
  {
    std::lock_guard lock(m_relay->mutex);
    m_relay->target = this;
  }
  m_platform.SetHotplugCallback([relay = m_relay](bool arrived, const std::string&) {
    std::lock_guard lock(relay->mutex);
    EmulatedDeviceWatcher* target = relay->target;
    if (target == nullptr) return;
    // Posting is thread-safe while the target lives, which the lock guarantees; if the target is
    // deleted before the event runs, Qt drops the event.
    QMetaObject::invokeMethod(
        target,
        [target, arrived] {
          if (target->m_started) emit target->DeviceChanged(arrived);  // posted before a Stop()
        },
        Qt::QueuedConnection);
  });
  m_pump.start();
  m_started = true;
  return true;
}

void EmulatedDeviceWatcher::Stop() {
  if (!m_started) return;
  m_started = false;
  m_pump.stop();
  {
    std::lock_guard lock(m_relay->mutex);
    m_relay->target = nullptr;
  }
  m_platform.SetHotplugCallback(nullptr);
}

}  // namespace torv
