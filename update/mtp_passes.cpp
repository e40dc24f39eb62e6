// Erase, blank check, write and read passes of the chip's internal MTP memory. The memory is put
// into a mode before every kind of access; the tag advances after every clear-mode and every
// control-form transfer, answered or not.
#include <vector>

#include "update/messages.h"
#include "update/page_walk.h"
#include "update/update_engine.h"

namespace torv {

namespace {

constexpr std::uint8_t MODE_WRITE = 0x04;
constexpr std::uint8_t MODE_READ = 0x01;
constexpr std::uint8_t MODE_DATA_WRITE = 0x14;
constexpr std::uint8_t MODE_DATA_READ = 0x10;
constexpr std::uint32_t MTP_STEP_PAUSE_MS = 2;
constexpr std::uint32_t HEADER_PIECE_PAUSE_MS = 3;
constexpr std::uint16_t BLANK_CHECK_SECOND_ADDRESS = 8192;
constexpr std::uint8_t ERASED = 0xFF;
constexpr int MAX_ATTEMPTS = 2;  // one retry per page or chunk
constexpr std::int32_t MTP_PROGRESS_DIVISOR = 61440;
// How much of the image from the firmware tag on the check reads right after the header.
constexpr std::uint32_t FW_INFO_BLOCK_SIZE = 64;

}  // namespace

void UpdateEngine::ClearModeAndAdvance() {
  MtpClearMode(m_link, m_seq);
  AdvanceSeq(m_seq);
}

HRESULT UpdateEngine::EraseMtp() {
  if (const HRESULT status = EnsureConnected(); Failed(status)) return status;
  std::uint32_t value = 0;
  if (const HRESULT status = ConnectedRegisterAccess(&value, false, REG_MTP_CONTROL); Failed(status)) {
    return status;
  }
  if (const HRESULT status = ConnectedRegisterAccess(&value, true, REG_MTP_CONTROL); Failed(status)) {
    return status;
  }
  for (const int step : {1, 2, 4, 8}) {
    ClearModeAndAdvance();
    Pause(MTP_STEP_PAUSE_MS);
    const auto mode = static_cast<std::uint8_t>(step * 16 + 2);
    const bool answered = MtpTransfer(m_link, mode, true, false, 0, 0, m_readBack.data(), m_seq);
    AdvanceSeq(m_seq);
    if (!answered) {
      // Leave the controller's state readable for whoever looks at the device next.
      ConnectedRegisterAccess(&value, true, REG_MTP_CONTROL);
      ConnectedRegisterAccess(&value, true, REG_MTP_STATUS);
      return E_FAIL;
    }
    Pause(MTP_STEP_PAUSE_MS);
  }
  ClearModeAndAdvance();
  Pause(MTP_STEP_PAUSE_MS);
  return S_OK;
}

HRESULT UpdateEngine::BlankCheckMtp() {
  ClearModeAndAdvance();
  m_readBack.fill(0);
  const bool modeSet = MtpTransfer(m_link, MODE_READ, true, false, 0, 0, m_readBack.data(), m_seq);
  AdvanceSeq(m_seq);
  if (!modeSet) return E_FAIL;
  Pause(MTP_STEP_PAUSE_MS);
  // A sample at the bottom and one in the middle: only their first bytes are tested.
  for (const std::uint16_t address : {std::uint16_t{0}, BLANK_CHECK_SECOND_ADDRESS}) {
    const bool answered = MtpTransfer(m_link, MODE_DATA_READ, false, true, address, PAGE_SIZE,
                                      m_readBack.data() + address, m_seq);
    AdvanceSeq(m_seq);
    if (!answered || m_readBack[address] != ERASED) return E_FAIL;
    Pause(MTP_STEP_PAUSE_MS);
  }
  ClearModeAndAdvance();
  Pause(MTP_STEP_PAUSE_MS);
  return S_OK;
}

HRESULT UpdateEngine::WriteMtpBody() {
  m_dialog.SetProgress(33);
  ClearModeAndAdvance();
  bool ok = MtpTransfer(m_link, MODE_WRITE, true, false, 0, 0, m_image.data() + TOP_PAGE, m_seq);
  AdvanceSeq(m_seq);
  if (ok) {
    Pause(MTP_STEP_PAUSE_MS);
    // Top page first: the low pages, and the header last of all, are written only once all above
    // them are in place.
    std::uint16_t address = TOP_PAGE;
    std::int32_t counter = PAGE_PROGRESS_STEP;
    int attempts = 0;
    while (counter < BODY_DONE_COUNTER) {
      if (!m_running.Load()) {
        ok = false;
        break;
      }
      if (MtpTransfer(m_link, MODE_DATA_WRITE, false, false, address, PAGE_SIZE, m_image.data() + address,
                      m_seq)) {
        AdvanceSeq(m_seq);
        address = static_cast<std::uint16_t>(address - PAGE_SIZE);
        attempts = 0;
        counter += PAGE_PROGRESS_STEP;
        m_dialog.SetProgress(33 + counter / MTP_PROGRESS_DIVISOR);
        Pause(MTP_STEP_PAUSE_MS);
      } else if (++attempts >= MAX_ATTEMPTS) {
        ok = false;
        break;
      }  // else: the same page again, same tag, no pause
    }
  }
  ClearModeAndAdvance();
  if (!ok) {
    ShowError(msg::MTP_WRITE_FAILED, msg::CAPTION_UPDATER);
    return E_FAIL;
  }
  m_dialog.SetProgress(66);
  return S_OK;
}

HRESULT UpdateEngine::ReadBackMtp() {
  m_readBack.fill(0);
  ClearModeAndAdvance();
  bool ok = MtpTransfer(m_link, MODE_READ, true, false, 0, 0, m_readBack.data(), m_seq);
  AdvanceSeq(m_seq);
  if (ok) {
    Pause(MTP_STEP_PAUSE_MS);
    std::uint16_t position = 0;
    std::uint8_t chunk = PAGE_SIZE;
    int attempts = 0;
    while (position < IMAGE_SIZE) {
      if (!m_running.Load()) {
        ok = false;
        break;
      }
      if (MtpTransfer(m_link, MODE_DATA_READ, false, true, position, chunk, m_readBack.data() + position,
                      m_seq)) {
        AdvanceSeq(m_seq);
        attempts = 0;
        position = static_cast<std::uint16_t>(position + chunk);
        m_dialog.SetProgress(66 + static_cast<int>(position) * 100 / MTP_PROGRESS_DIVISOR);
        chunk = ChunkAt(position);
        Pause(MTP_STEP_PAUSE_MS);
      } else if (++attempts >= MAX_ATTEMPTS) {
        ok = false;
        break;
      }
    }
  }
  ClearModeAndAdvance();
  if (ok) {
    m_dialog.SetProgress(100);
  } else {
    ShowError(msg::MTP_READ_FAILED, msg::CAPTION_UPDATER);
  }
  ClearModeAndAdvance();
  return ok ? S_OK : E_FAIL;
}

HRESULT UpdateEngine::WriteMtpHeader() {
  if (!m_running.Load()) return E_FAIL;
  ClearModeAndAdvance();
  // Its answer is not needed: a missing write mode shows in the header comparison.
  MtpTransfer(m_link, MODE_WRITE, true, false, 0, 0, m_image.data() + 5, m_seq);
  AdvanceSeq(m_seq);
  // Bytes 5..7 first, the five marker bytes last: the image counts as present only once the marker
  // is written.
  if (MtpTransfer(m_link, MODE_DATA_WRITE, false, false, 5, 3, m_image.data() + 5, m_seq)) {
    AdvanceSeq(m_seq);
    Pause(HEADER_PIECE_PAUSE_MS);
  }
  if (!MtpTransfer(m_link, MODE_DATA_WRITE, false, false, 0, 5, m_image.data(), m_seq)) return E_FAIL;
  AdvanceSeq(m_seq);
  Pause(HEADER_PIECE_PAUSE_MS);
  return S_OK;
}

HRESULT UpdateEngine::ReadMtpHeader() {
  if (!m_running.Load()) return E_FAIL;
  ClearModeAndAdvance();
  MtpTransfer(m_link, MODE_READ, true, false, 0, 0, m_readBack.data(), m_seq);
  AdvanceSeq(m_seq);
  if (!MtpTransfer(m_link, MODE_DATA_READ, false, true, 0, HEADER_SIZE, m_readBack.data(), m_seq)) {
    return E_FAIL;
  }
  AdvanceSeq(m_seq);
  Pause(HEADER_PIECE_PAUSE_MS);
  return S_OK;
}

ImageCheck UpdateEngine::CheckMtpImage() {
  ImageCheck check;
  constexpr std::size_t kPages = IMAGE_SIZE / PAGE_SIZE;
  // The order of the pages: the header, the firmware information block, then the rest upwards.
  std::vector<std::uint16_t> order;
  order.reserve(kPages);
  std::vector<bool> listed(kPages, false);
  const auto list = [&](std::size_t page) {
    if (page < kPages && !listed[page]) {
      listed[page] = true;
      order.push_back(static_cast<std::uint16_t>(page * PAGE_SIZE));
    }
  };
  list(0);
  std::uint32_t tag = 0;
  if (Succeeded(FindPattern(reinterpret_cast<const std::uint8_t*>(FW_INFO_TAG.data()), TAG_LENGTH,
                            m_image.data(), &tag))) {
    for (std::uint32_t at = tag; at < tag + FW_INFO_BLOCK_SIZE && at < IMAGE_SIZE; at += PAGE_SIZE)
      list(at / PAGE_SIZE);
    list((tag + FW_INFO_BLOCK_SIZE - 1) / PAGE_SIZE);
  }
  for (std::size_t page = 0; page < kPages; ++page) list(page);

  ClearModeAndAdvance();
  std::array<std::uint8_t, PAGE_SIZE> cells{};
  bool ok = MtpTransfer(m_link, MODE_READ, true, false, 0, 0, cells.data(), m_seq);
  AdvanceSeq(m_seq);
  check.result = ImageCheck::Result::kCurrent;
  if (ok) {
    Pause(MTP_STEP_PAUSE_MS);
    for (const std::uint16_t address : order) {
      int attempts = 0;
      bool answered = false;
      while (!answered && attempts < MAX_ATTEMPTS) {
        ++attempts;
        cells.fill(0);
        answered = MtpTransfer(m_link, MODE_DATA_READ, false, true, address, PAGE_SIZE, cells.data(), m_seq);
      }
      if (!answered) {
        ok = false;
        break;
      }
      AdvanceSeq(m_seq);
      check.bytesRead += PAGE_SIZE;
      const std::uint8_t* expected = m_image.data() + address;
      for (std::size_t i = 0; i < PAGE_SIZE; ++i) {
        if (cells[i] != expected[i]) {
          check.result = ImageCheck::Result::kDifferent;
          check.offset = address + static_cast<std::uint32_t>(i);
          break;
        }
      }
      if (check.result == ImageCheck::Result::kDifferent) break;
      Pause(MTP_STEP_PAUSE_MS);
    }
  }
  if (!ok) check.result = ImageCheck::Result::kUnreadable;
  ClearModeAndAdvance();
  return check;
}

}  // namespace torv
