#include "link/command_reports.h"

#include <algorithm>

namespace torv {

namespace {

// Register access request: address at 4..7, value at 8..11, little-endian.
constexpr std::size_t kRegAddressByte = 4;
constexpr std::size_t kRegValueByte = 8;
constexpr std::size_t kRegAnswerValueByte = 3;
// I2C request: control 3, device 4, address 5..6 (high first), length 7, data 8..15.
constexpr std::size_t kI2cControlByte = 3;
constexpr std::size_t kI2cDeviceByte = 4;
constexpr std::size_t kI2cAddressByte = 5;
constexpr std::size_t kI2cLengthByte = 7;
constexpr std::size_t kI2cDataByte = 8;
constexpr std::size_t kI2cAnswerLengthByte = 3;
// MTP request: control form mode nibbles at 3..4; data form address 5..6, length 7; payload from 8.
constexpr std::size_t kMtpModeLowByte = 3;
constexpr std::size_t kMtpModeHighByte = 4;
constexpr std::size_t kMtpAddressByte = 5;
constexpr std::size_t kMtpLengthByte = 7;
constexpr std::size_t kMtpDataByte = 8;
// Answer data of I2C and MTP reads.
constexpr std::size_t kAnswerDataByte = 4;
// Control reports: sub-code at 3.
constexpr std::size_t kControlSubcodeByte = 3;

static_assert(kI2cDataByte + I2C_MAX_LENGTH <= REPORT_BUFFER_SIZE);
static_assert(kAnswerDataByte + I2C_MAX_LENGTH <= REPORT_BUFFER_SIZE);

void PutLe32(ReportBuffer& report, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) report[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLe32(const ReportBuffer& report, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(report[at + i]) << (8 * i);
  return value;
}

void StartReport(ReportBuffer& report, std::uint8_t tag, std::uint8_t opcode) {
  report.fill(0);
  report[kReportIdByte] = 0;
  report[kTagByte] = tag;
  report[kOpcodeByte] = opcode;
}

struct AnswerRule {
  std::int32_t minimumCount;
  int readLimit;
  // For an I2C read the answer must also echo the requested length in byte 3; 0 = no such check.
  std::uint8_t echoedLength;
};

// Reads input reports until one of at least the minimum size echoes the tag (and the length where
// asked), or the read limit is used up, or a read times out. Reports with other tags are answers to
// earlier commands that timed out, or to commands nobody waits for: they are skipped.
bool AwaitAnswer(DeviceLink& link, std::uint8_t tag, const AnswerRule& rule, ReportBuffer& answer) {
  for (int reads = 0; reads < rule.readLimit; ++reads) {
    answer[0] = 0;
    const std::int32_t count = ReadInputReport(link, answer);
    if (count == -1) return false;  // the device has stopped answering
    if (count < rule.minimumCount || answer[kAnswerTagByte] != tag) continue;
    if (rule.echoedLength != 0 && answer[kI2cAnswerLengthByte] != rule.echoedLength) continue;
    return true;
  }
  return false;
}

}  // namespace

void AdvanceSeq(std::uint8_t& seq) { seq = seq < SEQ_START ? static_cast<std::uint8_t>(seq + 1) : 1; }

bool RegisterAccess(DeviceLink& link, std::uint32_t address, std::uint32_t* value, bool read,
                    std::uint8_t tag) {
  if (value == nullptr) return false;
  if (read) *value = 0;

  ReportBuffer request;
  StartReport(request, tag, read ? OP_REG_READ : OP_REG_WRITE);
  PutLe32(request, kRegAddressByte, address);
  if (!read) PutLe32(request, kRegValueByte, *value);
  WriteOutputReport(link, request);  // a request that did not go out shows as a missing answer

  ReportBuffer answer{};
  if (!AwaitAnswer(link, tag, {REGISTER_ANSWER_MIN, REGISTER_READ_LIMIT, 0}, answer)) return false;
  if (read) {
    *value = GetLe32(answer, kRegAnswerValueByte);
  } else {
    link.clock->SleepMs(REGISTER_WRITE_PAUSE_MS);
  }
  return true;
}

bool I2cTransfer(DeviceLink& link, std::uint16_t address, bool read, std::uint8_t length,
                 std::uint8_t* data, std::uint8_t tag) {
  // The request has room for exactly 8 data bytes.
  if (data == nullptr || length == 0 || length > I2C_MAX_LENGTH) return false;

  ReportBuffer request;
  StartReport(request, tag, read ? OP_I2C_READ : OP_I2C_WRITE);
  request[kI2cControlByte] = read ? I2C_CONTROL_READ : I2C_CONTROL_WRITE;
  request[kI2cDeviceByte] = I2C_DEVICE_ADDRESS;
  request[kI2cAddressByte] = static_cast<std::uint8_t>(address >> 8);
  request[kI2cAddressByte + 1] = static_cast<std::uint8_t>(address);
  request[kI2cLengthByte] = length;
  if (!read) std::copy_n(data, length, request.begin() + kI2cDataByte);
  WriteOutputReport(link, request);

  ReportBuffer answer{};
  const AnswerRule rule{TRANSFER_ANSWER_MIN, I2C_READ_LIMIT, read ? length : std::uint8_t{0}};
  if (!AwaitAnswer(link, tag, rule, answer)) return false;
  if (read) std::copy_n(answer.begin() + kAnswerDataByte, length, data);
  return true;
}

bool MtpTransfer(DeviceLink& link, std::uint8_t mode, bool control, bool read, std::uint16_t address,
                 std::uint8_t length, std::uint8_t* buffer, std::uint8_t tag) {
  if (buffer == nullptr) return false;
  // Refuse a length whose payload would run past the device's reports (or our 128-byte buffers).
  if (kMtpDataByte + length > link.outputLen || kMtpDataByte + length > REPORT_BUFFER_SIZE) return false;
  if (read && (kAnswerDataByte + length > link.inputLen || kAnswerDataByte + length > REPORT_BUFFER_SIZE)) {
    return false;
  }

  ReportBuffer request;
  if (control) {
    StartReport(request, tag, OP_MTP_MODE);
    request[kMtpModeLowByte] = mode & 0x0F;
    request[kMtpModeHighByte] = static_cast<std::uint8_t>(mode >> 4);
  } else {
    StartReport(request, tag, read ? OP_MTP_READ : OP_MTP_WRITE);
    auto high = static_cast<std::uint8_t>(address >> 8);
    if (mode < 0x10) high |= 0x80;
    request[kMtpAddressByte] = high;
    request[kMtpAddressByte + 1] = static_cast<std::uint8_t>(address);
    request[kMtpLengthByte] = length;
  }
  // Both forms carry the first `length` bytes of the buffer; for a read that is its old content.
  std::copy_n(buffer, length, request.begin() + kMtpDataByte);
  WriteOutputReport(link, request);

  ReportBuffer answer{};
  if (!AwaitAnswer(link, tag, {TRANSFER_ANSWER_MIN, MTP_READ_LIMIT, 0}, answer)) return false;
  if (read) std::copy_n(answer.begin() + kAnswerDataByte, length, buffer);
  return true;
}

void MtpClearMode(DeviceLink& link, std::uint8_t tag) {
  ReportBuffer request;
  StartReport(request, tag, OP_MTP_MODE);
  WriteOutputReport(link, request);
  link.clock->SleepMs(CLEAR_MODE_PAUSE_MS);
}

namespace {

HRESULT SendControl(DeviceLink& link, std::uint8_t tag, std::uint8_t subcode) {
  ReportBuffer request;
  StartReport(request, tag, OP_CONTROL);
  request[kControlSubcodeByte] = subcode;
  return WriteOutputReport(link, request) ? S_OK : E_FAIL;
}

}  // namespace

HRESULT SendControlCD(DeviceLink& link) { return SendControl(link, CONTROL_CD_TAG, CONTROL_PREPARE_WRITE); }

HRESULT SendControlEF(DeviceLink& link, std::uint8_t tag) { return SendControl(link, tag, CONTROL_RESTART); }

}  // namespace torv
