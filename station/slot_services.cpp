/*
 * Answers the engine's dialog calls from a map of control texts and a set of optional callbacks.
 * Texts are read and written only under m_mutex. The hooks are const after construction and run
 * without that lock, so a hook may itself read or set a control text without deadlock. An event
 * whose hook is empty is dropped.
 */
#include "station/slot_services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "torv/identifiers.h"

namespace torv {
namespace {

// Upper case and padded with zeros, so 0x4B gives "004B"; a 16-bit value never needs more than
// four digits.
std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

SlotServices::SlotServices(Hooks hooks, std::string customerIdText)
    : m_hooks(std::move(hooks)),
      m_texts{{IDC_VENDOR_ID, Hex4(PRODUCT_VID)},
              {IDC_PRODUCT_ID, Hex4(PRODUCT_PID)},
              {IDC_CUSTOMER_ID, std::move(customerIdText)},
              {IDC_STATUS_MARK, " "}} {}

void SlotServices::SetProgress(int value) {
  if (m_hooks.progress) m_hooks.progress(std::clamp(value, 0, 100));
}

bool SlotServices::IsChecked(int id) { return id == IDC_MTP; }

void SlotServices::EnableControl(int id, bool on) {
  // Only the enabling of the Update button counts as the end of an update; disabling it, or
  // touching another control, does nothing.
  if (id == IDC_UPDATE && on && m_hooks.updateOver) m_hooks.updateOver();
}

void SlotServices::SetControlText(int id, std::string_view text) {
  const std::lock_guard lock(m_mutex);
  m_texts[id] = std::string(text);
}

void SlotServices::GetControlText(int id, char* buffer, std::size_t size) {
  // A size of 0 must stop here: size - 1 below would wrap to a huge count.
  if (buffer == nullptr || size == 0) return;
  const std::lock_guard lock(m_mutex);
  const auto it = m_texts.find(id);
  const std::string_view text = it == m_texts.end() ? std::string_view{} : std::string_view(it->second);
  // One byte is kept for the terminator, so "004B" needs a buffer of 5; a buffer of 4 receives
  // "004". An unknown id gives an empty string.
  const std::size_t count = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
}

void SlotServices::ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) {
  if (m_hooks.message) m_hooks.message(text, caption, icon);
}

void SlotServices::StartTimer(int id, std::uint32_t periodMs) {
  if (m_hooks.startTimer) m_hooks.startTimer(id, periodMs);
}

void SlotServices::StopTimer(int id) {
  if (m_hooks.stopTimer) m_hooks.stopTimer(id);
}

void SlotServices::SetIdBoxes(std::uint16_t vendorId, std::uint16_t productId) {
  const std::lock_guard lock(m_mutex);
  m_texts[IDC_VENDOR_ID] = Hex4(vendorId);
  m_texts[IDC_PRODUCT_ID] = Hex4(productId);
}

std::string SlotServices::ControlText(int id) {
  const std::lock_guard lock(m_mutex);
  const auto it = m_texts.find(id);
  return it == m_texts.end() ? std::string{} : it->second;
}

}  // namespace torv
