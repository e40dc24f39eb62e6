// What the update engine may ask of the dialog. The Qt dialog implements it; tests use a recording
// double. Calls may come from the dialog thread or from the update worker; an implementation carries
// a call made off its own thread over to it and, where the caller needs a result or must wait for the
// operator, blocks the caller until it is done.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace torv {

enum class MessageIcon { kNone, kError };

// Controls and the timer the engine touches.
inline constexpr int IDC_UPDATE = 1002;     // push button "Update"
inline constexpr int IDC_PROGRESS = 1003;   // progress bar 0..100
inline constexpr int IDC_VENDOR_ID = 1004;  // hidden edit: first vendor ID tried, hexadecimal
inline constexpr int IDC_PRODUCT_ID = 1005; // hidden edit: first product ID tried, hexadecimal
inline constexpr int IDC_CUSTOMER_ID = 1007;
inline constexpr int IDC_STATUS_MARK = 1010;  // " " or "."
inline constexpr int IDC_ERASE = 1011;        // hidden push button
inline constexpr int IDC_EVB = 1012;          // hidden check box: evaluation-board descriptors
inline constexpr int IDC_I2C = 1013;          // hidden radio: I2C EEPROM
inline constexpr int IDC_MTP = 1014;          // hidden radio: MTP
inline constexpr int TIMER_REENUM = 6060;
inline constexpr std::uint32_t REENUM_PERIOD_MS = 10000;
// GetControlText buffers hold this many characters, terminating zero included.
inline constexpr std::size_t CONTROL_TEXT_BUFFER = 32;

class DialogServices {
 public:
  virtual ~DialogServices() = default;
  virtual void SetProgress(int value) = 0;
  // True only while the control is checked; read afresh at each call.
  virtual bool IsChecked(int id) = 0;
  virtual void EnableControl(int id, bool on) = 0;
  virtual void SetControlText(int id, std::string_view text) = 0;
  // Copies at most size - 1 characters of the control's text and a terminating zero.
  virtual void GetControlText(int id, char* buffer, std::size_t size) = 0;
  // One OK button, modal to the dialog; returns when the operator has closed it. An empty caption
  // means the application's name as title (and then the icon is kNone).
  virtual void ShowMessage(std::string_view text, std::string_view caption, MessageIcon icon) = 0;
  // A repeating timer of the dialog; its ticks reach UpdateEngine::OnTimer on the dialog thread.
  virtual void StartTimer(int id, std::uint32_t periodMs) = 0;
  virtual void StopTimer(int id) = 0;
};

}  // namespace torv
