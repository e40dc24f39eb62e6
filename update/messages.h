// The texts the operator can see, exactly as the tool has always shown them (odd spelling included:
// operators and their instructions know them by heart).
#pragma once
#include <string_view>

namespace torv::msg {

// ConnectDevice shows this only after all five ID pairs have failed to open.
inline constexpr std::string_view DEVICE_NOT_FOUND = "USB deivce is NOT found!!";
// Picked over the caption below when the last ProbeUpdateMode stored no update-mode device.
inline constexpr std::string_view CAPTION_WRITE_EEPROM_1 = "Write to EEPROM(1)";
inline constexpr std::string_view CAPTION_WRITE_EEPROM = "Write to EEPROM";
inline constexpr std::string_view CAPTION_READ_EEPROM = "Read from EEPROM";
inline constexpr std::string_view CAPTION_UPDATER = "Updater";
inline constexpr std::string_view CAPTION_UPDATER_DOTS = "Updater...";
inline constexpr std::string_view CAPTION_WRITE_EEPROM_STARS = "Write to EEPROM...**";

// CheckChip returns these three as its verdict and an empty view means the chip passed, so none
// may become empty.
inline constexpr std::string_view CHIP_ID_UNREAD = "Update failed!  Try Again!..--";
// Covers a wrong ID as well as a wrong revision.
inline constexpr std::string_view CHIP_MISMATCH = "Update failed!  Try Again!.------";
inline constexpr std::string_view CHIP_REV_UNREAD = "Update failed!  Try Again!...--";

// Only the trailing dots tell these three apart: two, three and four.
inline constexpr std::string_view WRITE_FAILED = "Update failed!  Try Again!..";
inline constexpr std::string_view READ_BACK_FAILED = "Update failed!  Try Again!...";
inline constexpr std::string_view VERIFY_FAILED = "Update failed!  Try Again!....";
inline constexpr std::string_view EEPROM_HEADER_FAILED = "Write to EEPROM Fail!  Try Again!....";
inline constexpr std::string_view UPDATE_OK = "Update OK!";

inline constexpr std::string_view ERASE_FAILED = "Erase mEEPROM Fail!  Try Again!..";
inline constexpr std::string_view BLANK_CHECK_FAILED = "Read after Erase mEEPROM Fail!  Try Again!..";
inline constexpr std::string_view SECOND_ROUND_FAILED = "Fail!  Try Again!..";
inline constexpr std::string_view DEVICE_CANT_BE_WRITTEN = "Device Can't be Written!!";
inline constexpr std::string_view EEPROM_CANT_BE_WRITTEN = "EEPROM Can't be Written!!";

// Also shown when m_running is cleared mid-pass, not just when a transfer fails; the header passes
// return E_FAIL without a text.
inline constexpr std::string_view EEPROM_WRITE_FAILED = "Fail to write EEPROM!!";
inline constexpr std::string_view EEPROM_READ_FAILED = "Fail to read EEPROM!!";
// Shown once a page has failed twice, the write mode went unanswered or m_running was cleared.
inline constexpr std::string_view MTP_WRITE_FAILED = "Fail to write!!";
inline constexpr std::string_view MTP_READ_FAILED = "Fail to read !!";

}  // namespace torv::msg
