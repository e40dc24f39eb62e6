// What the guest tests share: an emulated device behind /dev/uhid, waiting for its hidraw node
// through the real backend, a platform wrapper that checks every input report passed up, the Qt
// event loop as the dialog thread, and figures printed for the host script to collect.
#pragma once
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid_platform.h"
#include "sim/emulated_device.h"
#include "sim/kernel/uhid_front.h"
#include "support/recording_dialog.h"
#include "update/dialog_services.h"

namespace torv::kernel {

using SteadyClock = std::chrono::steady_clock;

inline double MsSince(SteadyClock::time_point since) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - since).count();
}

// A figure for the report: the host script collects every line that starts with this.
template <typename... Args>
void PrintFigure(const char* format, Args... args) {
  std::printf("TORV_FIGURE ");
  std::printf(format, args...);
  std::printf("\n");
  std::fflush(stdout);
}

// One emulated device plugged into the kernel (unless told otherwise) for the life of the object.
struct PluggedDevice {
  explicit PluggedDevice(sim::DeviceOptions options = {}, bool plugNow = true)
      : device(options), front(device) {
    started = front.Start(plugNow);
  }
  sim::EmulatedDevice device;
  sim::UhidFront front;
  bool started = false;
};

// One HID interface as the backend enumerates and describes it.
struct NodeInfo {
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string port;  // sysfs name of the USB device above it; empty without one
  bool lengthsKnown = false;
  ReportLengths lengths;
};

// Every interface of one enumeration, in the backend's order, each opened once to describe it.
std::vector<NodeInfo> ListNodes(HidPlatform& platform);
// Paths of the interfaces with these IDs, in the backend's order.
std::vector<std::string> NodesWithIds(HidPlatform& platform, std::uint16_t vendorId, std::uint16_t productId);
// Waits up to `limitMs` until `count` interfaces with these IDs are enumerated; returns their paths
// (fewer when time ran out).
std::vector<std::string> WaitForNodes(HidPlatform& platform, std::uint16_t vendorId, std::uint16_t productId,
                                      std::size_t count, std::uint32_t limitMs = 3000);
// The first such path, or empty.
std::string WaitForNode(HidPlatform& platform, std::uint16_t vendorId, std::uint16_t productId,
                        std::uint32_t limitMs = 3000);

// A hidraw node's ancestry as libudev sees it.
struct Ancestry {
  bool found = false;
  bool usbParent = false;  // a usb_device above it
  std::string hidName;     // the HID device it belongs to, e.g. 0003:1209:0006.0001
  std::string hidId;       // that device's HID_ID property
};
Ancestry AncestryOf(const std::string& devnode);

// Waits up to `limitMs` until udevd (if it runs) has no event left to process, so that a watcher
// started now hears nothing of devices that came and went before. True when the queue is empty.
bool SettleUdev(std::uint32_t limitMs = 5000);

// Opens our device in normal firmware through the link over `platform`, expects 65-byte reports both
// ways and the chip ID from one register read, and closes it.
void ExpectOpensAndReadsChipId(HidPlatform& platform);

// Opens our device in normal firmware through `platform`, reads the chip ID register 1,000 times
// (every read must give the expected ID) and prints the round trip's median, p99 and maximum as
// figure `figure` with `intervalMs` (the device's spacing of answers).
void MeasureRegisterRoundTrips(HidPlatform& platform, const char* figure, std::uint32_t intervalMs);

// Runs the Qt event loop until `done` holds or `limitMs` have passed; returns `done()`.
bool RunLoopUntil(const std::function<bool()>& done, std::uint32_t limitMs);

// Passes every call on to the real backend and checks each input report on its way up: byte 0 must
// be the report ID 0 and the count must fit the caller's buffer.
class CheckingPlatform final : public HidPlatform {
 public:
  struct Stats {
    std::uint64_t reads = 0;
    std::map<IoStatus, std::uint64_t> byStatus;
    std::uint64_t byteZeroNotZero = 0;
    std::uint64_t countOverCapacity = 0;
    std::map<std::size_t, std::uint64_t> counts;  // kOk reads by count
    std::uint64_t writes = 0;
    std::map<IoStatus, std::uint64_t> writesByStatus;
    double longestWriteMs = 0;  // and how it ended
    IoStatus longestWriteStatus = IoStatus::kOk;
    std::uint64_t Count(IoStatus status) const {
      const auto it = byStatus.find(status);
      return it == byStatus.end() ? 0 : it->second;
    }
  };

  explicit CheckingPlatform(HidPlatform& inner) : inner_(inner) {}

  bool Enumerate(HidEnumeration& snapshot) override { return inner_.Enumerate(snapshot); }
  HidHandle OpenPath(const std::string& path, OpenMode mode, OpenStatus& status) override {
    return inner_.OpenPath(path, mode, status);
  }
  bool GetAttributes(HidHandle handle, std::uint16_t& vendorId, std::uint16_t& productId) override {
    return inner_.GetAttributes(handle, vendorId, productId);
  }
  bool GetReportLengths(HidHandle handle, ReportLengths& lengths) override {
    return inner_.GetReportLengths(handle, lengths);
  }
  IoResult Write(HidHandle handle, const std::uint8_t* report, std::size_t length) override {
    const auto start = SteadyClock::now();
    {
      const std::lock_guard lock(mutex_);
      writeStarted_ = start;
      writing_ = true;
    }
    const IoResult result = inner_.Write(handle, report, length);
    const double ms = MsSince(start);
    const std::lock_guard lock(mutex_);
    writing_ = false;
    ++stats_.writes;
    ++stats_.writesByStatus[result.status];
    if (ms > stats_.longestWriteMs) {
      stats_.longestWriteMs = ms;
      stats_.longestWriteStatus = result.status;
    }
    return result;
  }
  // How long the write now under way has waited so far; 0 when none is (one writer at a time).
  double WriteWaitingMs() {
    const std::lock_guard lock(mutex_);
    return writing_ ? MsSince(writeStarted_) : 0.0;
  }
  IoResult Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                std::uint32_t timeoutMs) override {
    const IoResult result = inner_.Read(handle, buffer, capacity, timeoutMs);
    const std::lock_guard lock(mutex_);
    ++stats_.reads;
    ++stats_.byStatus[result.status];
    if (result.status == IoStatus::kOk) {
      ++stats_.counts[result.count];
      if (result.count > capacity) ++stats_.countOverCapacity;
      if (result.count > 0 && buffer[0] != 0) ++stats_.byteZeroNotZero;
    }
    return result;
  }
  void Close(HidHandle handle) override { inner_.Close(handle); }
  void ReportRefusedOpen(const std::string& path, const OpenStatus& status) override {
    inner_.ReportRefusedOpen(path, status);
  }
  void InterruptReads() override { inner_.InterruptReads(); }
  void ResumeReads() override { inner_.ResumeReads(); }

  Stats GetStats() {
    const std::lock_guard lock(mutex_);
    return stats_;
  }
  void ResetStats() {
    const std::lock_guard lock(mutex_);
    stats_ = {};
  }

 private:
  HidPlatform& inner_;
  std::mutex mutex_;
  Stats stats_;
  bool writing_ = false;
  SteadyClock::time_point writeStarted_;
};

// The dialog services of a headless dialog thread: everything is recorded by the RecordingDialog,
// and the engine's timer is a real QTimer on the Qt event loop whose ticks call `onTimer` there.
class LoopDialog final : public QObject, public DialogServices {
 public:
  explicit LoopDialog(std::function<void(int)> onTimer) : onTimer_(std::move(onTimer)) {}

  void SetProgress(int value) override { record.SetProgress(value); }
  bool IsChecked(int id) override { return record.IsChecked(id); }
  void EnableControl(int id, bool on) override { record.EnableControl(id, on); }
  void SetControlText(int id, std::string_view text) override { record.SetControlText(id, text); }
  void GetControlText(int id, char* buffer, std::size_t size) override {
    record.GetControlText(id, buffer, size);
  }
  void ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) override {
    record.ShowMessage(text, caption, icon);
  }
  void StartTimer(int id, std::uint32_t periodMs) override {
    record.StartTimer(id, periodMs);
    QMetaObject::invokeMethod(this, [this, id, periodMs] {
      QTimer*& timer = timers_[id];
      if (timer == nullptr) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] {
          ++ticks;
          if (onTimer_) onTimer_(id);
        });
      }
      timer->start(static_cast<int>(periodMs));
    });
  }
  void StopTimer(int id) override {
    record.StopTimer(id);
    QMetaObject::invokeMethod(this, [this, id] {
      if (QTimer* timer = timers_[id]; timer != nullptr) timer->stop();
    });
  }

  test::RecordingDialog record;
  int ticks = 0;  // timer ticks delivered (dialog thread only)

 private:
  std::function<void(int)> onTimer_;
  std::map<int, QTimer*> timers_;
};

}  // namespace torv::kernel
