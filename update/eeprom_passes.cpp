// Write and read passes of the external I2C EEPROM. The header is zeroed before anything else is
// written and written back only after the whole body has been written and verified, so a broken
// update never leaves an image that looks valid. No transfer is repeated: after an answered one the
// tag advances and a 3 ms pause follows.
#include "update/messages.h"
#include "update/page_walk.h"
#include "update/update_engine.h"

namespace torv {

namespace {

constexpr std::uint32_t EEPROM_PAUSE_MS = 3;
constexpr std::int32_t EEPROM_PROGRESS_DIVISOR = 40960;

}  // namespace

HRESULT UpdateEngine::InvalidateEepromHeader() {
  if (!m_running.Load()) return E_FAIL;
  std::array<std::uint8_t, HEADER_SIZE> zeros{};
  if (!I2cTransfer(m_link, 0, false, HEADER_SIZE, zeros.data(), m_seq)) return E_FAIL;
  AdvanceSeq(m_seq);
  Pause(EEPROM_PAUSE_MS);
  return S_OK;
}

HRESULT UpdateEngine::WriteEepromBody() {
  m_dialog.SetProgress(0);
  std::uint16_t address = TOP_PAGE;
  std::int32_t counter = PAGE_PROGRESS_STEP;
  while (counter < BODY_DONE_COUNTER) {
    if (!m_running.Load() || !I2cTransfer(m_link, address, false, PAGE_SIZE, m_image.data() + address, m_seq)) {
      ShowError(msg::EEPROM_WRITE_FAILED, msg::CAPTION_WRITE_EEPROM);
      return E_FAIL;
    }
    AdvanceSeq(m_seq);
    address = static_cast<std::uint16_t>(address - PAGE_SIZE);
    counter += PAGE_PROGRESS_STEP;
    m_dialog.SetProgress(counter / EEPROM_PROGRESS_DIVISOR);
    Pause(EEPROM_PAUSE_MS);
  }
  m_dialog.SetProgress(50);
  return S_OK;
}

HRESULT UpdateEngine::ReadBackEeprom() {
  std::uint16_t position = 0;
  std::uint8_t chunk = PAGE_SIZE;
  while (position < IMAGE_SIZE) {
    if (!m_running.Load() ||
        !I2cTransfer(m_link, position, true, chunk, m_readBack.data() + position, m_seq)) {
      ShowError(msg::EEPROM_READ_FAILED, msg::CAPTION_READ_EEPROM);
      return E_FAIL;
    }
    AdvanceSeq(m_seq);
    position = static_cast<std::uint16_t>(position + chunk);
    m_dialog.SetProgress(50 + static_cast<int>(position) * 100 / EEPROM_PROGRESS_DIVISOR);
    chunk = ChunkAt(position);
    Pause(EEPROM_PAUSE_MS);
  }
  m_dialog.SetProgress(100);
  return S_OK;
}

HRESULT UpdateEngine::WriteEepromHeader() {
  if (!m_running.Load()) return E_FAIL;
  // Bytes 5..7 first, the marker bytes last. A lost first piece shows in the header comparison.
  if (I2cTransfer(m_link, 5, false, 3, m_image.data() + 5, m_seq)) {
    AdvanceSeq(m_seq);
    Pause(EEPROM_PAUSE_MS);
  }
  if (!I2cTransfer(m_link, 0, false, 5, m_image.data(), m_seq)) return E_FAIL;
  AdvanceSeq(m_seq);
  Pause(EEPROM_PAUSE_MS);
  return S_OK;
}

HRESULT UpdateEngine::ReadEepromHeader() {
  if (!m_running.Load()) return E_FAIL;
  if (!I2cTransfer(m_link, 0, true, HEADER_SIZE, m_readBack.data(), m_seq)) return E_FAIL;
  AdvanceSeq(m_seq);
  Pause(EEPROM_PAUSE_MS);
  return S_OK;
}

}  // namespace torv
