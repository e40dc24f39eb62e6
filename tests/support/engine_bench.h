// The engine on the emulator, with the recording dialog and virtual time. The test thread plays
// the dialog thread: it runs the commands, turns the emulator's plug changes into device-change
// probes, ticks the re-enumeration timer, and moves virtual time on while the worker waits for the
// device to come back.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "sim/emulated_device.h"
#include "sim/emulated_platform.h"
#include "sim/virtual_clock.h"
#include "support/recording_dialog.h"
#include "update/update_engine.h"

namespace torv::test {

class EngineBench {
 public:
  explicit EngineBench(sim::DeviceOptions options = {}, bool plugged = true)
      : device(options), platform(clock) {
    slot = platform.AttachDevice(device, plugged);
    platform.SetHotplugCallback([this](bool arrived, const std::string&) {
      {
        std::lock_guard lock(m_mutex);
        ++m_pendingProbes;
      }
      if (onPlugChange) onPlugChange(arrived);
    });
  }
  ~EngineBench() { engine.ShutdownEngine(); }

  // What the dialog's initialisation does for the engine: context, worker, first probe, MTP radio.
  void Start(std::uint16_t expectedCustomerId = DEFAULT_CUSTOMER_ID) {
    engine.InitializeContext(expectedCustomerId);
    engine.ProbeUpdateMode();
    dialog.SetChecked(IDC_MTP, true);
  }

  // Runs the Update command and then plays the dialog thread until the Update button is enabled
  // again (the end of every update, good or bad). False if that takes more than `wallLimit`.
  bool Update(std::chrono::milliseconds wallLimit = std::chrono::seconds(60)) {
    const auto timerStartLog = dialog.TimerLog().size();
    engine.OnUpdate();
    const auto deadline = std::chrono::steady_clock::now() + wallLimit;
    std::uint64_t timerDue = 0;
    bool timerKnown = false;
    while (!dialog.Enabled(IDC_UPDATE)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      RunProbes();
      if (!timerKnown && dialog.TimerLog().size() > timerStartLog && dialog.TimerRunning(TIMER_REENUM)) {
        timerKnown = true;
        timerDue = clock.NowMs() + REENUM_PERIOD_MS;
      }
      if (engine.m_waitReenum.Load()) {
        // The worker is parked at the gate: nothing moves until the device comes back or the timer
        // ticks, so move virtual time on to whichever comes first.
        std::uint64_t next = timerKnown ? timerDue : clock.NowMs() + REENUM_PERIOD_MS;
        if (const auto event = platform.NextEventMs(); event && *event < next) next = *event;
        clock.AdvanceToMs(next);
        platform.ProcessEvents();
        RunProbes();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (timerKnown && dialog.TimerRunning(TIMER_REENUM) && clock.NowMs() >= timerDue) {
        engine.OnTimer(TIMER_REENUM);
        timerKnown = false;
      }
    }
    RunProbes();
    return true;
  }

  // Device-change notifications that arrived since the last call, each one probe.
  void RunProbes() {
    int pending = 0;
    {
      std::lock_guard lock(m_mutex);
      pending = m_pendingProbes;
      m_pendingProbes = 0;
    }
    for (int i = 0; i < pending; ++i) engine.ProbeUpdateMode();
    probesRun += pending;
  }

  // Device bytes 0..size-1 of the chosen memory.
  std::vector<std::uint8_t> MtpBytes(std::size_t size = IMAGE_SIZE) const {
    const auto& cells = device.Mtp().Bytes();
    return std::vector<std::uint8_t>(cells.begin(), cells.begin() + static_cast<long>(size));
  }
  std::vector<std::uint8_t> EepromBytes(std::size_t size = IMAGE_SIZE) const {
    const auto& cells = device.EepromMemory().Bytes();
    return std::vector<std::uint8_t>(cells.begin(), cells.begin() + static_cast<long>(size));
  }
  std::vector<std::uint8_t> ImageBytes(std::size_t from = 0, std::size_t to = IMAGE_SIZE) const {
    return std::vector<std::uint8_t>(engine.m_image.begin() + static_cast<long>(from),
                                     engine.m_image.begin() + static_cast<long>(to));
  }

  sim::VirtualClock clock;
  sim::EmulatedDevice device;
  sim::EmulatedHidPlatform platform;
  RecordingDialog dialog;
  UpdateEngine engine{platform, clock, dialog};
  sim::EmulatedHidPlatform::SlotId slot = 0;
  int probesRun = 0;
  // Called on every plug change, on the thread that noticed it (a test may schedule the next one).
  std::function<void(bool arrived)> onPlugChange;

 private:
  std::mutex m_mutex;
  int m_pendingProbes = 0;
};

}  // namespace torv::test
