// The update engine: the state shared by the dialog thread and the update worker (the update
// context), the device connection, and the operations of an update. No Qt in here: the dialog
// reaches the operator's screen through DialogServices and owns one UpdateEngine.
//
// Threads. The dialog thread runs OnUpdate, OnErase, OnTimer, OnDeviceChange probes and shutdown;
// the worker runs the write, read-back and compare phases. m_link and m_seq have one user at a
// time: the dialog thread until OnUpdate raises m_startRequest, then the worker until its finish
// phase has closed the link. m_workerOwnsLink tells the dialog thread which of the two it is.
#pragma once
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "image/image_tags.h"
#include "link/command_reports.h"
#include "link/device_link.h"
#include "platform/clock.h"
#include "platform/hid_platform.h"
#include "platform/status.h"
#include "update/dialog_services.h"
#include "update/flag_board.h"

namespace torv {

// Registers the engine touches.
inline constexpr std::uint32_t REG_CHIP_ID_0 = 0x80007C00;
inline constexpr std::uint32_t REG_CHIP_ID_1 = 0x80007C08;
inline constexpr std::uint32_t REG_CHIP_REV = 0x80007C10;
inline constexpr std::uint32_t REG_CHIP_ID = 0x80007C14;
inline constexpr std::uint32_t REG_EEPROM_CONTROL = 0x80004000;
inline constexpr std::uint32_t REG_EEPROM_WRITE_ENABLE = 0x80004004;
inline constexpr std::uint32_t REG_MTP_STATUS = 0x80000080;
inline constexpr std::uint32_t REG_MTP_CONTROL = 0x80000084;

inline constexpr std::uint32_t WORKER_EXIT_WAIT_MS = 6000;

// Parses an identifier box: leading blanks skipped, optional 0x, hexadecimal digits up to the first
// other character, at most the first `maxChars` characters looked at; no digits gives 0.
std::uint32_t ParseHexText(const char* text, std::size_t maxChars);

// The product an update is for: the image it writes, the identities it connects to after the first
// try, and the chip it must find. The tool's is always the build's; a station may give each update
// another one, chosen by the unit.
struct UpdateTarget {
  std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE> image;
  std::uint16_t chipVid = 0;
  std::uint16_t loaderPid = 0;
  std::uint16_t updatePidA = 0;
  std::uint16_t updatePidB = 0;
  std::uint32_t chipId = 0;
  std::uint32_t chipRev = 0;
};
// The build's image and identifiers.
UpdateTarget BuiltInTarget();

// What a look at the unit's MTP image found (UpdateEngine::CheckMtpImage).
struct ImageCheck {
  enum class Result { kCurrent, kDifferent, kUnreadable };
  Result result = Result::kUnreadable;
  std::uint32_t offset = 0;     // kDifferent: the first differing byte the check met
  std::uint32_t bytesRead = 0;  // how far it got: the bytes read and compared
};

// A manual-reset event: the worker signals it as it exits, shutdown waits on it with a time-out.
class ExitEvent {
 public:
  void Set();
  void Reset();
  bool IsSet();
  // True when set within the time-out (real time: it bounds how long the dialog stays frozen).
  bool WaitFor(std::uint32_t ms);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set = false;
};

class UpdateEngine {
 public:
  UpdateEngine(HidPlatform& platform, Clock& clock, DialogServices& dialog);
  // Stops the worker and joins it (the context must outlive it); with reads interrupted and
  // m_running clear that takes no longer than the passes need to fail.
  ~UpdateEngine();
  UpdateEngine(const UpdateEngine&) = delete;
  UpdateEngine& operator=(const UpdateEngine&) = delete;

  // --- dialog initialisation and shutdown -------------------------------------------------------
  // The worker's part of the dialog's initialisation: resets the context and starts the worker.
  void InitializeContext(std::uint16_t expectedCustomerId);
  // Clears m_running and the requests, interrupts the platform's reads, waits up to 6000 ms for the
  // worker, closes the link. Safe to call more than once; InitializeContext resumes the reads.
  void ShutdownEngine();

  // --- connection and chip check ------------------------------------------------------------------
  HRESULT EnsureConnected();
  HRESULT ConnectDevice();
  HRESULT ConnectedRegisterAccess(std::uint32_t* value, bool read, std::uint32_t address);
  void ProbeUpdateMode();
  HRESULT ReadChipId(std::uint32_t* value);
  HRESULT ReadChipRev(std::uint32_t* value);
  // Empty when the chip is the expected one; otherwise the text to show.
  std::string_view CheckChip();

  // --- the working image --------------------------------------------------------------------------
  void PrepareImage();
  HRESULT PatchEvbDescriptor(const char* tag, std::uint16_t productId);
  HRESULT ScanTags();
  bool ImageMatchesCustomer() const;

  // --- commands of the dialog thread ---------------------------------------------------------------
  void OnUpdate();
  void OnErase();
  void OnTimer(int timerId);
  HRESULT PrepareForWrite();
  HRESULT EnableEepromWrite();
  // S_OK once connected, whether or not the restart report could be written; `sent` (optional)
  // tells which.
  HRESULT RestartDevice(bool* sent = nullptr);

  // --- MTP passes ----------------------------------------------------------------------------------
  HRESULT EraseMtp();
  HRESULT BlankCheckMtp();
  HRESULT WriteMtpBody();
  HRESULT ReadBackMtp();
  HRESULT WriteMtpHeader();
  HRESULT ReadMtpHeader();
  // Reads the unit's image and compares it with the working image, writing nothing: the header
  // first, then the firmware information block (where two releases usually differ), then the rest
  // from the bottom up; it stops at the first difference. Read mode is left at the end. Shows no text.
  ImageCheck CheckMtpImage();

  // --- I2C EEPROM passes ---------------------------------------------------------------------------
  HRESULT InvalidateEepromHeader();
  HRESULT WriteEepromBody();
  HRESULT ReadBackEeprom();
  HRESULT WriteEepromHeader();
  HRESULT ReadEepromHeader();

  // --- the worker ----------------------------------------------------------------------------------
  static unsigned UpdateWorkerProc(UpdateEngine* engine);
  void RunUpdateWorker();

  // --- the update context --------------------------------------------------------------------------
  // Public so that the dialog and the tests see exactly the state an update leaves behind.
  ChangeCounter m_flagChanges;
  std::uint16_t m_expectedCustomerId = 0;
  SharedFlag m_updateModePresent{m_flagChanges, false};
  WorkingImage m_image{};
  WorkingImage m_readBack{};
  ExitEvent m_workerExitEvent;
  SharedFlag m_running{m_flagChanges, false};
  SharedFlag m_workerStopped{m_flagChanges, false};
  SharedFlag m_startRequest{m_flagChanges, false};
  SharedFlag m_verifyRequest{m_flagChanges, false};
  SharedFlag m_compareRequest{m_flagChanges, false};
  SharedFlag m_finishRequest{m_flagChanges, false};
  // What the next update writes and looks for. Set on the dialog thread between updates (or by
  // m_chooseByChip), read by the worker only after m_startRequest has handed the update over.
  UpdateTarget m_target = BuiltInTarget();
  // Unset in the tool. A station that chooses the product by the unit sets it: the chip check then
  // reads the chip's ID and revision and calls it, before anything is erased; it sets m_target (and
  // m_expectedCustomerId) for the chip, or returns the text that refuses the unit, which ends the
  // update as a failed chip check does. The text must outlive the update.
  std::function<std::string_view(std::uint32_t chipId, std::uint32_t chipRev)> m_chooseByChip;
  // Unset in the tool. A station sets it to look at the unit before anything is erased: it is called
  // on the dialog thread after the chip check (and the product's choice), with the working image
  // prepared and the link connected; true ends the update there, as a failed chip check does, with
  // nothing erased, written or restarted.
  std::function<bool()> m_beforeErase;
  bool m_fwTagFound = false;
  std::uint16_t m_imageCustomerId = 0;
  DeviceLink m_link;
  std::uint8_t m_seq = SEQ_START;
  std::uint32_t m_chipId = 0;
  std::uint32_t m_chipRev = 0;
  SharedFlag m_waitReenum{m_flagChanges, false};
  // Set by OnUpdate as it hands the link to the worker, cleared by the worker's finish phase once it
  // has closed the link: while set, device-change probes keep off m_link.
  SharedFlag m_workerOwnsLink{m_flagChanges, false};

 private:
  void ShowError(std::string_view text, std::string_view caption) {
    m_dialog.ShowMessage(text, caption, MessageIcon::kError);
  }
  void ShowPlain(std::string_view text) { m_dialog.ShowMessage(text, {}, MessageIcon::kNone); }
  void Pause(std::uint32_t ms) { m_clock.SleepMs(ms); }
  // The first IDs tried: a hidden identifier box, parsed as hexadecimal, low 16 bits.
  std::uint16_t ReadIdBox(int id);
  void ClearModeAndAdvance();
  void PrepareI2c();
  void PrepareMtp();
  // Worker phases; each returns after it has shown its result (if any).
  void RunStartPhase();
  void RunReadBackPhase();
  void RunComparePhase();
  void RunFinishPhase();
  void EndWith(std::string_view text);

  HidPlatform& m_platform;
  Clock& m_clock;
  DialogServices& m_dialog;
  std::thread m_worker;
};

}  // namespace torv
