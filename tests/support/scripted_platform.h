// A HidPlatform for the link's unit tests: interfaces and input reports are scripted by the test,
// every write and every call is recorded. Where a test needs a whole device, it uses the emulator.
#pragma once
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_platform.h"

namespace torv::test {

// Virtual time: sleeps and read time-outs advance it and are recorded.
class StepClock final : public Clock {
 public:
  std::uint64_t NowMs() override { return now; }
  void SleepMs(std::uint32_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
  std::uint64_t now = 0;
  std::vector<std::uint32_t> sleeps;
};

struct ScriptedInterface {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  ReportLengths lengths{65, 65};
  InterfaceQuery query = InterfaceQuery::kOk;
  bool writeOpenFails = false;
  bool readOpenFails = false;
  bool attributesFail = false;
};

struct ScriptedRead {
  IoStatus status = IoStatus::kOk;
  std::vector<std::uint8_t> bytes;  // as returned by the platform: report ID in byte 0
};

class ScriptedPlatform final : public HidPlatform {
 public:
  explicit ScriptedPlatform(StepClock& clock) : m_clock(clock) {}

  // --- script ---
  std::vector<ScriptedInterface> interfaces;
  bool enumerationFails = false;
  std::deque<ScriptedRead> reads;
  // Called after every write with the bytes written; may push answers to `reads`.
  std::function<void(const std::vector<std::uint8_t>&)> onWrite;

  // --- record ---
  int enumerations = 0;
  std::vector<std::size_t> writeOpens;  // interface index of every write open tried, in order
  std::vector<std::vector<std::uint8_t>> writes;
  int readCalls = 0;
  std::map<HidHandle, std::size_t> openHandles;  // handle -> interface index

  bool Enumerate(HidEnumeration& snapshot) override {
    ++enumerations;
    snapshot.entries.clear();
    if (enumerationFails) return false;
    for (std::size_t index = 0; index < interfaces.size(); ++index) {
      HidInterfaceEntry entry;
      entry.state = interfaces[index].query;
      entry.path = "/scripted/" + std::to_string(index);
      snapshot.entries.push_back(entry);
    }
    return true;
  }

  HidHandle OpenPath(const std::string& path, OpenMode mode, OpenStatus& status) override {
    const std::size_t index = std::stoul(path.substr(std::strlen("/scripted/")));
    const ScriptedInterface& iface = interfaces.at(index);
    if (mode == OpenMode::kWrite) writeOpens.push_back(index);
    if (mode == OpenMode::kWrite ? iface.writeOpenFails : iface.readOpenFails) {
      status = OpenStatus{OpenError::kAccessDenied, EACCES};
      return INVALID_HID_HANDLE;
    }
    status = OpenStatus{};
    const HidHandle handle = m_nextHandle++;
    openHandles[handle] = index;
    return handle;
  }
  bool GetAttributes(HidHandle handle, std::uint16_t& vendorId, std::uint16_t& productId) override {
    const ScriptedInterface& iface = interfaces.at(openHandles.at(handle));
    if (iface.attributesFail) return false;
    vendorId = iface.vendorId;
    productId = iface.productId;
    return true;
  }
  bool GetReportLengths(HidHandle handle, ReportLengths& lengths) override {
    lengths = interfaces.at(openHandles.at(handle)).lengths;
    return true;
  }
  IoResult Write(HidHandle handle, const std::uint8_t* report, std::size_t length) override {
    if (openHandles.count(handle) == 0) return {IoStatus::kError, 0};
    writes.emplace_back(report, report + length);
    if (onWrite) onWrite(writes.back());
    return {IoStatus::kOk, length};
  }
  IoResult Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                std::uint32_t timeoutMs) override {
    ++readCalls;
    if (openHandles.count(handle) == 0) return {IoStatus::kError, 0};
    if (reads.empty()) {
      m_clock.now += timeoutMs;
      return {IoStatus::kTimeout, 0};
    }
    ScriptedRead next = std::move(reads.front());
    reads.pop_front();
    if (next.status != IoStatus::kOk) return {next.status, 0};
    const std::size_t n = std::min(capacity, next.bytes.size());
    std::copy_n(next.bytes.begin(), n, buffer);
    return {IoStatus::kOk, n};
  }
  void Close(HidHandle handle) override { openHandles.erase(handle); }

 private:
  StepClock& m_clock;
  HidHandle m_nextHandle = 3;
};

// An input report as the platform returns it (byte 0 = report ID), zero-padded to `length` bytes.
inline ScriptedRead Answer(std::vector<std::uint8_t> hostBytes, std::size_t length = 65) {
  hostBytes.resize(length, 0);
  return {IoStatus::kOk, hostBytes};
}

}  // namespace torv::test
