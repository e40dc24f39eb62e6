#include "ui/udev_device_watcher.h"

#include <QSocketNotifier>
#include <vector>

namespace torv {

UdevDeviceWatcher::UdevDeviceWatcher(QObject* parent) : DeviceWatcher(parent) {}

UdevDeviceWatcher::~UdevDeviceWatcher() { Stop(); }

bool UdevDeviceWatcher::Start() {
  if (m_notifier != nullptr) return true;
  if (!m_monitor.Start()) return false;
  m_notifier = new QSocketNotifier(m_monitor.Fd(), QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, [this] { DrainEvents(); });
  return true;
}

void UdevDeviceWatcher::Stop() {
  if (m_notifier != nullptr) {
    // Stop may be reached from a slot of DeviceChanged, i.e. inside the notifier's own signal:
    // disable it now (before its descriptor is closed below) and delete it later.
    m_notifier->setEnabled(false);
    m_notifier->deleteLater();
    m_notifier = nullptr;
  }
  m_monitor.Stop();
}

void UdevDeviceWatcher::DrainEvents() {
  std::vector<DeviceChange> changes;
  m_monitor.Drain(changes);
  for (const DeviceChange& change : changes) {
    // A slot may Stop() the watcher; it then hears of nothing more.
    if (m_notifier == nullptr) break;
    emit DeviceChanged(change.arrived);
  }
}

}  // namespace torv
