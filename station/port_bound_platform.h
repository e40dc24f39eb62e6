// A station slot's view of the HID platform: enumeration yields only the interfaces on the slot's
// USB port, so the slot's engine (its connect, its probe, its wait for a restarted device) never
// sees a device on another port. Everything else passes straight through to the platform below.
//
// Interrupting reads: a view over a platform of its own passes it on. A view over a platform shared
// with other slots only stops its own reads (every later Read through it fails at once until
// ResumeReads, and no report is written through it either); the station interrupts the shared
// platform itself when it shuts down, so that reads already waiting there end too.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/hid_platform.h"

namespace torv {

class PortBoundPlatform final : public HidPlatform {
 public:
  // Over a platform shared with other slots.
  PortBoundPlatform(HidPlatform& inner, std::string port) : m_inner(inner), m_port(std::move(port)) {}
  // Over a platform of the slot's own (a backend instance per slot: its own handle table and wake-up).
  PortBoundPlatform(std::unique_ptr<HidPlatform> own, std::string port)
      : m_owned(std::move(own)), m_inner(*m_owned), m_port(std::move(port)) {}

  const std::string& Port() const { return m_port; }

  // Opens refused as busy are tried again for up to `graceMs` of `clock`'s time before the refusal
  // stands: another program's brief open (a device listing, its probe) is not a unit held by it,
  // and must not turn into "not found" while our engine waits for its device to come back. Every
  // open waits so while the grace is on (the slot's update runs); OpenWithGrace always does.
  void SetBusyGrace(Clock& clock, std::uint32_t graceMs) {
    m_clock = &clock;
    m_busyGraceMs = graceMs;
  }
  void SetBusyGraceOn(bool on) { m_graceOn.store(on); }
  HidHandle OpenWithGrace(const std::string& path, OpenMode mode, OpenStatus& status);

  // Entries on other ports are left out; a broken entry stays, since it says the search must stop.
  bool Enumerate(HidEnumeration& snapshot) override;
  HidHandle OpenPath(const std::string& path, OpenMode mode, OpenStatus& status) override;
  bool GetAttributes(HidHandle handle, std::uint16_t& vendorId, std::uint16_t& productId) override {
    return m_inner.GetAttributes(handle, vendorId, productId);
  }
  bool GetReportLengths(HidHandle handle, ReportLengths& lengths) override {
    return m_inner.GetReportLengths(handle, lengths);
  }
  IoResult Write(HidHandle handle, const std::uint8_t* report, std::size_t length) override {
    // Interrupted (shutdown): nothing more goes out, as with the platform's own interrupt.
    if (m_interrupted.load()) return {IoStatus::kError, 0};
    return m_inner.Write(handle, report, length);
  }
  IoResult Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                std::uint32_t timeoutMs) override;
  void Close(HidHandle handle) override { m_inner.Close(handle); }
  void InterruptReads() override {
    m_interrupted.store(true);
    if (m_owned) m_owned->InterruptReads();
  }
  void ResumeReads() override {
    if (m_owned) m_owned->ResumeReads();
    m_interrupted.store(false);
  }
  void ReportRefusedOpen(const std::string& path, const OpenStatus& status) override {
    m_inner.ReportRefusedOpen(path, status);
  }

 private:
  std::unique_ptr<HidPlatform> m_owned;  // before m_inner, which may refer to it
  HidPlatform& m_inner;
  const std::string m_port;
  std::atomic<bool> m_interrupted{false};
  Clock* m_clock = nullptr;
  std::uint32_t m_busyGraceMs = 0;
  std::atomic<bool> m_graceOn{false};
};

}  // namespace torv
