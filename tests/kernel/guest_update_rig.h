// The engine with everything real but the device, for whole updates in the guest: the Linux
// backend (wrapped to check every input report), the libudev watcher driving the probes, a real
// re-enumeration timer, and this thread's Qt event loop playing the dialog thread. `Plugged` is the
// device behind the kernel: PluggedDevice (uhid) or GadgetDevice (a USB gadget); both have a
// `front` with NowMs(), Plug, Unplug and WithDevice.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/guest_support.h"
#include "platform/clock.h"
#include "platform/linux_hid_platform.h"
#include "torv/identifiers.h"
#include "ui/udev_device_watcher.h"
#include "update/messages.h"
#include "update/update_engine.h"

namespace torv::kernel {

// Real time whose pauses are counted and may be shortened: the pauses are there for a real chip's
// programming time, which the emulator does not need.
class PauseClock final : public Clock {
 public:
  explicit PauseClock(std::uint32_t divisor = 1) : m_divisor(divisor == 0 ? 1 : divisor) {}
  std::uint64_t NowMs() override { return m_real.NowMs(); }
  void SleepMs(std::uint32_t ms) override {
    m_askedMs += ms;
    m_real.SleepMs(ms / m_divisor);
  }
  // Pauses the engine asked for, in full, since the last reset.
  std::uint64_t AskedMs() const { return m_askedMs.load(); }
  void Reset() { m_askedMs = 0; }

 private:
  RealClock m_real;
  std::uint32_t m_divisor;
  std::atomic<std::uint64_t> m_askedMs{0};
};

struct Probe {
  bool arrived = false;
  std::uint64_t atMs = 0;  // on the front's clock, as the device's transcript
  bool updateModePresent = false;
};

struct TimedMessage {
  std::uint64_t atMs = 0;  // on the front's clock
  test::ShownMessage message;
};

inline const test::ShownMessage kUpdateOk{std::string(msg::UPDATE_OK), "", MessageIcon::kNone};

template <typename Plugged>
class UpdateRig {
  // First, so that they outlive the worker (the engine joins it on destruction).
  std::mutex m_messagesMutex;
  std::vector<TimedMessage> m_messages;
  bool m_open = false;

 public:
  template <typename... Args>
  explicit UpdateRig(std::uint32_t pauseDivisor, Args&&... pluggedArgs)
      : plugged(std::forward<Args>(pluggedArgs)...), clock(pauseDivisor) {
    // Boxes come from the worker too.
    dialog.record.OnMessage([this](const test::ShownMessage& shown) {
      const std::lock_guard lock(m_messagesMutex);
      m_messages.push_back({plugged.front.NowMs(), shown});
    });
  }
  ~UpdateRig() { Close(); }

  // What the dialog's start does: the watcher, the worker, the first probe.
  bool Open() {
    if (m_open) return true;
    SettleUdev();
    if (!watcher.Start()) return false;
    QObject::connect(&watcher, &DeviceWatcher::DeviceChanged, &dialog, [this](bool arrived) {
      engine.ProbeUpdateMode();
      probes.push_back({arrived, plugged.front.NowMs(), engine.m_updateModePresent.Load()});
    });
    engine.InitializeContext(DEFAULT_CUSTOMER_ID);
    engine.ProbeUpdateMode();
    m_open = true;
    return true;
  }

  // The Update command; plays the dialog thread until the Update button is enabled again. False
  // when that took longer than `limitMs`.
  bool Update(std::uint32_t limitMs) {
    bool commandDone = false;
    clock.Reset();
    const auto start = SteadyClock::now();
    QTimer::singleShot(0, &dialog, [&] {
      engine.OnUpdate();
      commandDone = true;
    });
    const bool finished =
        RunLoopUntil([&] { return commandDone && dialog.record.Enabled(IDC_UPDATE); }, limitMs);
    wallMs = MsSince(start);
    // Nothing may be left queued that refers to this call's locals.
    if (!commandDone) RunLoopUntil([&] { return commandDone; }, limitMs);
    return finished;
  }

  // The dialog's shutdown (Exit): the watcher stops, then the engine's shutdown.
  void Close() {
    if (!m_open) return;
    watcher.Stop();
    engine.ShutdownEngine();
    m_open = false;
  }

  // Open, Update, Close.
  bool RunUpdate(std::uint32_t limitMs) {
    if (!Open()) return false;
    const bool finished = Update(limitMs);
    Close();
    return finished;
  }

  // Every box shown so far, with the time it came.
  std::vector<TimedMessage> Messages() {
    const std::lock_guard lock(m_messagesMutex);
    return m_messages;
  }

  std::vector<std::uint8_t> Image() const {
    return {engine.m_image.begin(), engine.m_image.begin() + static_cast<long>(IMAGE_SIZE)};
  }

  Plugged plugged;
  LinuxHidPlatform backend;
  CheckingPlatform platform{backend};
  PauseClock clock;
  LoopDialog dialog{[this](int id) { engine.OnTimer(id); }};
  UpdateEngine engine{platform, clock, dialog};
  UdevDeviceWatcher watcher;
  std::vector<Probe> probes;
  double wallMs = 0;
};

}  // namespace torv::kernel
