// The update worker: takes a start request up once the re-enumeration gate is open, writes the
// body, reads it back, compares it, writes and verifies the header last, shows the result and hands
// the link back. It sleeps on the flags' change counter while idle instead of polling them.
#include <algorithm>

#include "update/messages.h"
#include "update/update_engine.h"

namespace torv {

void ExitEvent::Set() {
  {
    std::lock_guard lock(m_mutex);
    m_set = true;
  }
  m_cv.notify_all();
}

void ExitEvent::Reset() {
  std::lock_guard lock(m_mutex);
  m_set = false;
}

bool ExitEvent::IsSet() {
  std::lock_guard lock(m_mutex);
  return m_set;
}

bool ExitEvent::WaitFor(std::uint32_t ms) {
  std::unique_lock lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_set; });
}

UpdateEngine::UpdateEngine(HidPlatform& platform, Clock& clock, DialogServices& dialog)
    : m_link(platform, clock), m_platform(platform), m_clock(clock), m_dialog(dialog) {}

UpdateEngine::~UpdateEngine() {
  ShutdownEngine();
  // The context must outlive the worker, so it is joined, never left behind. That cannot take long:
  // m_running is clear, so every pass fails at its next check, and reads are interrupted, so no
  // command waits out its time-out.
  if (m_worker.joinable()) m_worker.join();
  CloseDeviceIfConnected(m_link);
}

void UpdateEngine::InitializeContext(std::uint16_t expectedCustomerId) {
  // A worker left over from an earlier shutdown is joined, so that a new one can start.
  if (m_worker.joinable() && m_workerStopped.Load()) m_worker.join();
  m_expectedCustomerId = expectedCustomerId;
  m_seq = SEQ_START;
  m_fwTagFound = false;
  m_waitReenum.Store(false);
  m_startRequest.Store(false);
  m_verifyRequest.Store(false);
  m_compareRequest.Store(false);
  m_finishRequest.Store(false);
  m_workerOwnsLink.Store(false);
  m_workerExitEvent.Reset();
  m_platform.ResumeReads();
  m_running.Store(true);
  m_workerStopped.Store(false);
  if (!m_worker.joinable()) m_worker = std::thread(&UpdateEngine::UpdateWorkerProc, this);
}

void UpdateEngine::ShutdownEngine() {
  if (m_running.Load()) {
    m_running.Store(false);
    m_startRequest.Store(false);
    m_verifyRequest.Store(false);
    m_compareRequest.Store(false);
    m_finishRequest.Store(false);
    // A worker waiting for an answer would otherwise sit out the read time-out, once per command
    // it still tries; interrupted, each read fails at once and the passes see m_running clear.
    m_platform.InterruptReads();
    m_workerExitEvent.WaitFor(WORKER_EXIT_WAIT_MS);
  }
  // A worker still inside a command owns the link: closing it under the worker would pull its
  // handles away mid-read. The destructor closes it once the worker has been joined.
  if (!m_worker.joinable() || m_workerStopped.Load()) CloseDeviceIfConnected(m_link);
}

unsigned UpdateEngine::UpdateWorkerProc(UpdateEngine* engine) {
  if (engine == nullptr) return 0;
  engine->RunUpdateWorker();
  engine->m_workerExitEvent.Set();
  return 0;
}

void UpdateEngine::RunUpdateWorker() {
  while (m_running.Load()) {
    // Taken before the checks: a flag that changes during the pass makes the wait below return at
    // once, so no change is ever slept through.
    const std::uint32_t seen = m_flagChanges.Snapshot();

    if (m_waitReenum.Load()) {
      if (m_updateModePresent.Load()) m_waitReenum.Store(false);
    } else if (m_startRequest.Load()) {
      // The wait may have been raised together with the request: look once more.
      if (!m_waitReenum.Load()) {
        m_startRequest.Store(false);
        RunStartPhase();
      }
    }
    if (m_verifyRequest.Load()) RunReadBackPhase();
    if (m_compareRequest.Load()) RunComparePhase();
    if (m_finishRequest.Load()) RunFinishPhase();

    if (!m_running.Load()) break;
    m_flagChanges.WaitForChange(seen);
  }
  m_workerStopped.Store(true);
}

void UpdateEngine::EndWith(std::string_view text) {
  ShowPlain(text);
  m_finishRequest.Store(true);
}

void UpdateEngine::RunStartPhase() {
  if (const std::string_view failure = CheckChip(); !failure.empty()) return EndWith(failure);
  if (m_dialog.IsChecked(IDC_I2C)) {
    if (Failed(InvalidateEepromHeader()) || Failed(WriteEepromBody())) return EndWith(msg::WRITE_FAILED);
  } else if (m_dialog.IsChecked(IDC_MTP)) {
    if (Failed(WriteMtpBody())) return EndWith(msg::WRITE_FAILED);
  } else {
    // No memory selected any more: nothing was written; hand the link and the button back.
    m_finishRequest.Store(true);
    return;
  }
  m_verifyRequest.Store(true);
}

void UpdateEngine::RunReadBackPhase() {
  m_verifyRequest.Store(false);
  HRESULT status = E_FAIL;
  if (m_dialog.IsChecked(IDC_I2C)) {
    status = ReadBackEeprom();
  } else if (m_dialog.IsChecked(IDC_MTP)) {
    status = ReadBackMtp();
  }
  if (Failed(status)) return EndWith(msg::READ_BACK_FAILED);
  m_compareRequest.Store(true);
}

void UpdateEngine::RunComparePhase() {
  m_compareRequest.Store(false);
  const auto bodyBegin = HEADER_SIZE;
  if (!std::equal(m_image.begin() + bodyBegin, m_image.begin() + IMAGE_SIZE, m_readBack.begin() + bodyBegin)) {
    return EndWith(msg::VERIFY_FAILED);
  }
  auto headerMatches = [this] { return std::equal(m_image.begin(), m_image.begin() + HEADER_SIZE, m_readBack.begin()); };
  if (m_dialog.IsChecked(IDC_I2C)) {
    const bool ok = Succeeded(WriteEepromHeader()) && Succeeded(ReadEepromHeader()) && headerMatches();
    return EndWith(ok ? msg::UPDATE_OK : msg::EEPROM_HEADER_FAILED);
  }
  if (m_dialog.IsChecked(IDC_MTP)) {
    const bool ok = Succeeded(WriteMtpHeader()) && Succeeded(ReadMtpHeader()) && headerMatches();
    return EndWith(ok ? msg::UPDATE_OK : msg::VERIFY_FAILED);
  }
  // Body verified but no memory selected any more: the header is not written, so say so.
  EndWith(msg::VERIFY_FAILED);
}

void UpdateEngine::RunFinishPhase() {
  m_finishRequest.Store(false);
  CloseDeviceIfConnected(m_link);
  m_workerOwnsLink.Store(false);
  m_dialog.EnableControl(IDC_UPDATE, true);
}

}  // namespace torv
