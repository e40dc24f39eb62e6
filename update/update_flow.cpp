// The first half of every update, on the dialog thread: prepare the image, check the chip, ready
// the chosen memory, and hand over to the worker by raising m_startRequest. Also the hidden Erase
// command and the re-enumeration timer.
#include "image/embedded_image.h"
#include "torv/identifiers.h"
#include "update/messages.h"
#include "update/update_engine.h"

namespace torv {

namespace {

constexpr std::uint32_t PREPARE_PAUSE_MS = 1000;
constexpr std::uint32_t EEPROM_ENABLE_PAUSE_MS = 1000;
constexpr std::uint32_t STEP_PAUSE_MS = 100;

}  // namespace

UpdateTarget BuiltInTarget() {
  UpdateTarget target{EmbeddedImage()};
  target.chipVid = CHIP_VID;
  target.loaderPid = LOADER_PID;
  target.updatePidA = UPDATE_PID_A;
  target.updatePidB = UPDATE_PID_B;
  target.chipId = EXPECTED_CHIP_ID;
  target.chipRev = EXPECTED_CHIP_REV;
  return target;
}

void UpdateEngine::PrepareImage() { torv::PrepareImage(m_image, m_target.image); }

HRESULT UpdateEngine::PatchEvbDescriptor(const char* tag, std::uint16_t productId) {
  return torv::PatchEvbDescriptor(m_image.data(), tag, productId);
}

HRESULT UpdateEngine::ScanTags() { return torv::ScanTags(m_image, m_fwTagFound, m_imageCustomerId); }

bool UpdateEngine::ImageMatchesCustomer() const {
  return torv::ImageMatchesCustomer(m_fwTagFound, m_imageCustomerId, m_expectedCustomerId);
}

void UpdateEngine::OnUpdate() {
  m_dialog.SetProgress(0);
  m_waitReenum.Store(false);
  m_dialog.EnableControl(IDC_UPDATE, false);
  m_dialog.SetControlText(IDC_STATUS_MARK, " ");

  PrepareImage();
  if (m_dialog.IsChecked(IDC_EVB)) {
    PatchEvbDescriptor(HS_DESCRIPTOR_TAG.data(), EVB_HS_PRODUCT_ID);
    PatchEvbDescriptor(FS_DESCRIPTOR_TAG.data(), EVB_FS_PRODUCT_ID);
  }
  ScanTags();
  // A foreign image is marked, not refused: the operator's instructions say what the mark means.
  if (!ImageMatchesCustomer()) m_dialog.SetControlText(IDC_STATUS_MARK, ".");

  if (m_dialog.IsChecked(IDC_MTP)) {
    if (const std::string_view failure = CheckChip(); !failure.empty()) {
      ShowPlain(failure);
      m_dialog.EnableControl(IDC_UPDATE, true);
      return;
    }
    if (m_chooseByChip) {
      // The product the chip chose brings its own image; nothing has been written yet.
      PrepareImage();
      ScanTags();
      m_dialog.SetControlText(IDC_STATUS_MARK, ImageMatchesCustomer() ? " " : ".");
    }
    if (m_beforeErase && m_beforeErase()) {
      m_dialog.EnableControl(IDC_UPDATE, true);
      return;
    }
  }
  if (m_dialog.IsChecked(IDC_I2C)) {
    PrepareI2c();
  } else if (m_dialog.IsChecked(IDC_MTP)) {
    PrepareMtp();
  } else {
    // No memory selected: nothing to do, and the button must not stay disabled for good.
    m_dialog.EnableControl(IDC_UPDATE, true);
  }
}

void UpdateEngine::PrepareI2c() {
  if (!m_updateModePresent.Load() && Failed(PrepareForWrite())) {
    m_dialog.EnableControl(IDC_UPDATE, true);
    m_startRequest.Store(false);
    return;
  }
  EnableEepromWrite();  // on failure it has told the operator; the update goes on
  Pause(STEP_PAUSE_MS);
  if (Failed(ConnectDevice())) {
    m_dialog.EnableControl(IDC_UPDATE, true);
    return;
  }
  m_workerOwnsLink.Store(true);
  m_startRequest.Store(true);
}

void UpdateEngine::PrepareMtp() {
  if (!m_updateModePresent.Load()) PrepareForWrite();
  auto fail = [this](std::string_view text) {
    ShowPlain(text);
    m_dialog.EnableControl(IDC_UPDATE, true);
  };
  if (Failed(EraseMtp())) return fail(msg::ERASE_FAILED);
  if (Failed(BlankCheckMtp())) return fail(msg::BLANK_CHECK_FAILED);
  for (const int progress : {5, 10, 15, 20}) {
    m_dialog.SetProgress(progress);
    Pause(STEP_PAUSE_MS);
  }
  // The second round catches cells that read blank once but did not erase for good.
  if (Failed(EraseMtp())) return fail(msg::SECOND_ROUND_FAILED);
  m_dialog.SetProgress(20);
  Pause(STEP_PAUSE_MS);
  if (Failed(BlankCheckMtp())) return fail(msg::SECOND_ROUND_FAILED);
  m_dialog.SetProgress(25);
  Pause(STEP_PAUSE_MS);
  m_dialog.SetProgress(30);

  if (!m_updateModePresent.Load()) {
    bool restartSent = false;
    if (Failed(RestartDevice(&restartSent))) {
      m_dialog.EnableControl(IDC_UPDATE, true);
      return;
    }
    CloseDevice(m_link);
    Pause(STEP_PAUSE_MS);
    // The wait is raised before the request, so the worker never starts before the device is back.
    // A restart that could not be written (the device has gone) brings nothing back: the worker
    // then reports the missing device at once, not after the timer's 10 s.
    if (restartSent) {
      m_waitReenum.Store(true);
      m_dialog.StartTimer(TIMER_REENUM, REENUM_PERIOD_MS);
    }
  }
  m_workerOwnsLink.Store(true);
  m_startRequest.Store(true);
}

void UpdateEngine::OnErase() {
  PrepareForWrite();
  if (Failed(EraseMtp())) ShowPlain(msg::ERASE_FAILED);
  if (Failed(BlankCheckMtp())) ShowPlain(msg::BLANK_CHECK_FAILED);
}

void UpdateEngine::OnTimer(int timerId) {
  if (timerId != TIMER_REENUM) return;
  m_waitReenum.Store(false);
  m_dialog.StopTimer(TIMER_REENUM);
}

HRESULT UpdateEngine::PrepareForWrite() {
  if (const HRESULT status = EnsureConnected(); Failed(status)) return status;
  for (int i = 0; i < 2; ++i) {
    const HRESULT sent = SendControlCD(m_link);
    Pause(PREPARE_PAUSE_MS);
    if (Failed(sent)) {
      ShowError(msg::DEVICE_CANT_BE_WRITTEN, msg::CAPTION_UPDATER_DOTS);
      return sent;
    }
  }
  return S_OK;
}

HRESULT UpdateEngine::EnableEepromWrite() {
  if (const HRESULT status = EnsureConnected(); Failed(status)) return status;
  std::uint32_t value = 0;
  HRESULT status = ConnectedRegisterAccess(&value, true, REG_EEPROM_CONTROL);
  if (Succeeded(status)) {
    value = (value & ~std::uint32_t{1}) | (std::uint32_t{1} << 16);
    status = ConnectedRegisterAccess(&value, false, REG_EEPROM_CONTROL);
  }
  if (Succeeded(status)) status = ConnectedRegisterAccess(&value, true, REG_EEPROM_WRITE_ENABLE);
  if (Succeeded(status)) {
    value |= 1U;
    status = ConnectedRegisterAccess(&value, false, REG_EEPROM_WRITE_ENABLE);
  }
  if (Failed(status)) {
    ShowError(msg::EEPROM_CANT_BE_WRITTEN, msg::CAPTION_WRITE_EEPROM_STARS);
    return status;
  }
  Pause(EEPROM_ENABLE_PAUSE_MS);
  return S_OK;
}

HRESULT UpdateEngine::RestartDevice(bool* sent) {
  if (const HRESULT status = EnsureConnected(); Failed(status)) return status;
  // The device leaves the bus at once; no answer to wait for.
  const HRESULT written = SendControlEF(m_link, m_seq);
  AdvanceSeq(m_seq);
  if (sent != nullptr) *sent = Succeeded(written);
  return S_OK;
}

}  // namespace torv
