// Tells the dialog thread that a device arrived or left. Implementations: the libudev monitor
// (udev_device_watcher.h) for the real tool, the emulator's hot-plug relay
// (emulated_device_watcher.h) for the demo and the tests. DeviceChanged is always emitted on the
// thread the watcher lives on (the dialog thread), whatever thread noticed the change.
#pragma once
#include <QObject>

namespace torv {

class DeviceWatcher : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~DeviceWatcher() override = default;

  // Starts watching; false when the system gave no way to watch (the dialog then sees no changes).
  virtual bool Start() = 0;
  // Stops watching; no DeviceChanged is emitted after it returns. Safe to call more than once.
  virtual void Stop() = 0;

 signals:
  void DeviceChanged(bool arrived);
};

}  // namespace torv
