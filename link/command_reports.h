// The device protocol: one output report per command, answered (for most commands) by one input
// report that echoes the command's sequence tag in byte 2. Every report is built in and read into
// fixed 128-byte buffers on the stack; nothing is allocated per report.
#pragma once
#include <cstdint>

#include "link/device_link.h"
#include "platform/status.h"

namespace torv {

// Report layout: bytes of every output report.
inline constexpr std::size_t kReportIdByte = 0;
inline constexpr std::size_t kTagByte = 1;
inline constexpr std::size_t kOpcodeByte = 2;
// Byte of the input report that echoes the tag.
inline constexpr std::size_t kAnswerTagByte = 2;

inline constexpr std::uint8_t OP_I2C_WRITE = 0x11;
inline constexpr std::uint8_t OP_I2C_READ = 0x12;
inline constexpr std::uint8_t OP_REG_WRITE = 0x21;
inline constexpr std::uint8_t OP_REG_READ = 0x22;
inline constexpr std::uint8_t OP_MTP_WRITE = 0x41;
inline constexpr std::uint8_t OP_MTP_READ = 0x42;
inline constexpr std::uint8_t OP_MTP_MODE = 0x43;
inline constexpr std::uint8_t OP_CONTROL = 0xAB;
inline constexpr std::uint8_t CONTROL_PREPARE_WRITE = 0xCD;  // sub-code of SendControlCD
inline constexpr std::uint8_t CONTROL_RESTART = 0xEF;        // sub-code of SendControlEF
inline constexpr std::uint8_t CONTROL_CD_TAG = 0xF5;         // fixed tag, outside the running range

inline constexpr std::uint8_t I2C_CONTROL_READ = 0xE4;
inline constexpr std::uint8_t I2C_CONTROL_WRITE = 0xA0;
inline constexpr std::uint8_t I2C_DEVICE_ADDRESS = 0xA0;
inline constexpr std::uint8_t I2C_MAX_LENGTH = 8;

// Answer rules: minimum input report counts and read limits.
inline constexpr std::int32_t REGISTER_ANSWER_MIN = 8;
inline constexpr std::int32_t TRANSFER_ANSWER_MIN = 10;
inline constexpr int REGISTER_READ_LIMIT = 1000;
inline constexpr int I2C_READ_LIMIT = 300;
inline constexpr int MTP_READ_LIMIT = 20;

inline constexpr std::uint32_t REGISTER_WRITE_PAUSE_MS = 10;
inline constexpr std::uint32_t CLEAR_MODE_PAUSE_MS = 50;

inline constexpr std::uint8_t SEQ_START = 240;

// 240 -> 1, below 240 -> +1, anything else -> 1.
void AdvanceSeq(std::uint8_t& seq);

// Reads or writes one 32-bit register. A read sets *value to 0 before sending, so it stays 0 when
// no answer comes. Missing value: false, nothing sent. After an answered write: 10 ms pause.
bool RegisterAccess(DeviceLink& link, std::uint32_t address, std::uint32_t* value, bool read,
                    std::uint8_t tag);

// One I2C EEPROM transfer of 1..8 bytes. A length of 0 or above 8, or a missing buffer, is refused:
// false, nothing sent.
bool I2cTransfer(DeviceLink& link, std::uint16_t address, bool read, std::uint8_t length,
                 std::uint8_t* data, std::uint8_t tag);

// One MTP transfer, control form (mode change) or data form (read/write at an address). With the
// read flag the answer's data replace the first `length` bytes of `buffer`. Missing buffer, or a
// length that would run past the device's report lengths: false, nothing sent.
bool MtpTransfer(DeviceLink& link, std::uint8_t mode, bool control, bool read, std::uint16_t address,
                 std::uint8_t length, std::uint8_t* buffer, std::uint8_t tag);

// Mode 0, not awaited, then a 50 ms pause whatever happened.
void MtpClearMode(DeviceLink& link, std::uint8_t tag);

// Prepare-for-write control report, fixed tag 0xF5, not awaited. S_OK when it was written.
HRESULT SendControlCD(DeviceLink& link);
// Restart control report, not awaited. S_OK when it was written.
HRESULT SendControlEF(DeviceLink& link, std::uint8_t tag);

}  // namespace torv
