// Connecting to the device, the update-mode probe and the chip check.
#include <cctype>

#include "torv/identifiers.h"
#include "update/messages.h"
#include "update/update_engine.h"

namespace torv {

std::uint32_t ParseHexText(const char* text, std::size_t maxChars) {
  if (text == nullptr) return 0;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < maxChars ? text[k] : '\0'; };
  while (at(i) == ' ' || at(i) == '\t') ++i;
  if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') &&
      std::isxdigit(static_cast<unsigned char>(at(i + 2)))) {
    i += 2;
  }
  std::uint32_t value = 0;
  for (; std::isxdigit(static_cast<unsigned char>(at(i))); ++i) {
    const char c = at(i);
    const std::uint32_t digit =
        std::isdigit(static_cast<unsigned char>(c))
            ? static_cast<std::uint32_t>(c - '0')
            : static_cast<std::uint32_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    value = (value << 4) | digit;  // wraps like an unsigned long would; only the low 16 bits matter
  }
  return value;
}

HRESULT UpdateEngine::EnsureConnected() { return m_link.connected ? S_OK : ConnectDevice(); }

std::uint16_t UpdateEngine::ReadIdBox(int id) {
  char text[CONTROL_TEXT_BUFFER] = {};
  m_dialog.GetControlText(id, text, sizeof text);
  return static_cast<std::uint16_t>(ParseHexText(text, CONTROL_TEXT_BUFFER - 1));
}

HRESULT UpdateEngine::ConnectDevice() {
  const std::uint16_t boxVendor = ReadIdBox(IDC_VENDOR_ID);
  const std::uint16_t boxProduct = ReadIdBox(IDC_PRODUCT_ID);

  m_readBack.fill(0);

  // The loader is tried twice in a row: it can be slow to answer its first open after a reset.
  const UpdateTarget& t = m_target;
  const std::array<std::array<std::uint16_t, 2>, 5> attempts{{{boxVendor, boxProduct},
                                                              {t.chipVid, t.loaderPid},
                                                              {t.chipVid, t.loaderPid},
                                                              {t.chipVid, t.updatePidA},
                                                              {t.chipVid, t.updatePidB}}};
  for (const auto& [vendor, product] : attempts) {
    m_link.connected =
        OpenHidDevice(m_link, vendor, product, &m_link.reportedInputLen, &m_link.reportedOutputLen);
    if (m_link.connected) return S_OK;
  }
  ShowError(msg::DEVICE_NOT_FOUND,
            m_updateModePresent.Load() ? msg::CAPTION_WRITE_EEPROM : msg::CAPTION_WRITE_EEPROM_1);
  return E_FAIL;
}

HRESULT UpdateEngine::ConnectedRegisterAccess(std::uint32_t* value, bool read, std::uint32_t address) {
  if (value == nullptr) return E_FAIL;
  if (const HRESULT status = EnsureConnected(); Failed(status)) return status;
  const bool answered = RegisterAccess(m_link, address, value, read, m_seq);
  AdvanceSeq(m_seq);
  return answered ? S_OK : E_FAIL;
}

void UpdateEngine::ProbeUpdateMode() {
  // The probe looks through a short-lived link of its own, so that it reports only a device that
  // really enumerates under an update-mode ID (an already open m_link says nothing about which
  // device it is on) and never touches m_link while the worker uses it.
  DeviceLink probe(m_platform, m_clock);
  bool present = OpenHidDevice(probe, m_target.chipVid, m_target.updatePidA, &probe.reportedInputLen,
                               &probe.reportedOutputLen);
  if (!present) {
    present = OpenHidDevice(probe, m_target.chipVid, m_target.updatePidB, &probe.reportedInputLen,
                            &probe.reportedOutputLen);
  }
  probe.connected = present;
  CloseDeviceIfConnected(probe);
  m_updateModePresent.Store(present);

  // A device came or went: an idle link may now point at a device that is gone, so close it and let
  // the next command connect afresh. While the worker owns the link it is left alone.
  if (!m_workerOwnsLink.Load()) CloseDeviceIfConnected(m_link);
}

HRESULT UpdateEngine::ReadChipId(std::uint32_t* value) {
  // The identification block is read in full; only its last word identifies the chip.
  const std::array<std::uint32_t, 3> registers{REG_CHIP_ID_0, REG_CHIP_ID_1, REG_CHIP_ID};
  bool answered = false;
  std::uint32_t read = 0;
  for (const std::uint32_t address : registers) {
    if (const HRESULT status = EnsureConnected(); Failed(status)) return status;
    answered = RegisterAccess(m_link, address, &read, true, m_seq);
    Pause(1);
    AdvanceSeq(m_seq);
  }
  if (!answered) return E_FAIL;
  if (value != nullptr) *value = read;
  return S_OK;
}

HRESULT UpdateEngine::ReadChipRev(std::uint32_t* value) {
  if (const HRESULT status = EnsureConnected(); Failed(status)) return status;
  std::uint32_t read = 0;
  const bool answered = RegisterAccess(m_link, REG_CHIP_REV, &read, true, m_seq);
  AdvanceSeq(m_seq);
  if (!answered) return E_FAIL;
  if (value != nullptr) *value = read;
  return S_OK;
}

std::string_view UpdateEngine::CheckChip() {
  if (Failed(ReadChipId(&m_chipId))) return msg::CHIP_ID_UNREAD;
  if (m_chooseByChip) {
    // The chip's facts choose the product, so both are read before either is judged.
    if (Failed(ReadChipRev(&m_chipRev))) return msg::CHIP_REV_UNREAD;
    return m_chooseByChip(m_chipId, m_chipRev);
  }
  // All 32 bits count: a chip whose upper half is not zero is another chip.
  if (m_chipId != m_target.chipId) return msg::CHIP_MISMATCH;
  if (Failed(ReadChipRev(&m_chipRev))) return msg::CHIP_REV_UNREAD;
  if (m_chipRev != m_target.chipRev) return msg::CHIP_MISMATCH;
  return {};
}

}  // namespace torv
