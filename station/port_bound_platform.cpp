/*
 * Narrows a HID platform to one USB port, retries busy opens and fails reads once interrupted.
 * Calls go to m_inner; the atomic flags for interrupt and grace let another thread switch both
 * while calls run.
 */
#include "station/port_bound_platform.h"

#include <algorithm>

namespace torv {

bool PortBoundPlatform::Enumerate(HidEnumeration& snapshot) {
  if (!m_inner.Enumerate(snapshot)) return false;
  auto& entries = snapshot.entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [this](const HidInterfaceEntry& entry) {
                                 return entry.state != InterfaceQuery::kBroken && entry.port != m_port;
                               }),
                entries.end());
  return true;
}

HidHandle PortBoundPlatform::OpenPath(const std::string& path, OpenMode mode, OpenStatus& status) {
  // Outside an update a refusal stands at once: the slot's probes of a unit held elsewhere must not
  // keep a second each, while that program's own restart runs on.
  if (!m_graceOn.load()) return m_inner.OpenPath(path, mode, status);
  return OpenWithGrace(path, mode, status);
}

HidHandle PortBoundPlatform::OpenWithGrace(const std::string& path, OpenMode mode, OpenStatus& status) {
  constexpr std::uint32_t kBusyPollMs = 20;
  HidHandle handle = m_inner.OpenPath(path, mode, status);
  // Until SetBusyGrace has given a clock, there is one try only.
  if (m_clock == nullptr) return handle;
  // Only a busy refusal is tried again; any other error stands at once. `waited` counts the sleeps
  // alone, in whole steps: a grace of 50 ms gives three more tries, after 20, 40 and 60 ms.
  for (std::uint32_t waited = 0; handle == INVALID_HID_HANDLE && status.error == OpenError::kBusy &&
                                 waited < m_busyGraceMs && !m_interrupted.load();
       waited += kBusyPollMs) {
    m_clock->SleepMs(kBusyPollMs);
    handle = m_inner.OpenPath(path, mode, status);
  }
  return handle;
}

IoResult PortBoundPlatform::Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                                 std::uint32_t timeoutMs) {
  if (m_interrupted.load()) return {IoStatus::kError, 0};
  return m_inner.Read(handle, buffer, capacity, timeoutMs);
}

}  // namespace torv
