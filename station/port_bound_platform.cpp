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

IoResult PortBoundPlatform::Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                                 std::uint32_t timeoutMs) {
  if (m_interrupted.load()) return {IoStatus::kError, 0};
  return m_inner.Read(handle, buffer, capacity, timeoutMs);
}

}  // namespace torv
