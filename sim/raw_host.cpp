/*
 * Builds raw requests in the host layout and exchanges them with a device through HidPlatform.
 * Each builder gets a zeroed buffer from Header, fills in its fields and lets Finish set the exact
 * report size, so byte 0, the report ID, stays 0. RawHost sends such a buffer on one handle and
 * reads answers on another, without checking the contents of either.
 */
#include "sim/raw_host.h"

#include <algorithm>

#include "sim/protocol.h"

namespace torv::sim {

namespace {

Bytes Header(std::uint8_t tag, std::uint8_t op, std::size_t length) {
  // At least 16 bytes, so the fixed fields, which end at byte 11, can be written even when a
  // shorter report is asked for. Finish cuts the surplus.
  Bytes request(std::max<std::size_t>(length, 16), 0);
  request[host::kTag] = tag;
  request[host::kOpcode] = op;
  return request;
}

void PutLe32(Bytes& request, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) request[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// High byte first, unlike the little-endian register fields.
void PutAddress(Bytes& request, std::uint16_t address) {
  request[host::kAddressHigh] = static_cast<std::uint8_t>(address >> 8);
  request[host::kAddressLow] = static_cast<std::uint8_t>(address);
}

// The length counts the report-ID byte. A small one cuts off fields already written, which yields
// a truncated request.
Bytes Finish(Bytes request, std::size_t length) {
  request.resize(length);
  return request;
}

}  // namespace

Bytes RegisterReadRequest(std::uint8_t tag, std::uint32_t address, std::size_t length) {
  Bytes request = Header(tag, opcode::kRegisterRead, length);
  PutLe32(request, host::kRegisterAddress, address);
  return Finish(request, length);
}

Bytes RegisterWriteRequest(std::uint8_t tag, std::uint32_t address, std::uint32_t value, std::size_t length) {
  Bytes request = Header(tag, opcode::kRegisterWrite, length);
  PutLe32(request, host::kRegisterAddress, address);
  PutLe32(request, host::kRegisterValue, value);
  return Finish(request, length);
}

Bytes I2cReadRequest(std::uint8_t tag, std::uint16_t address, std::uint8_t count, std::size_t length) {
  Bytes request = Header(tag, opcode::kI2cRead, length);
  request[host::kI2cControl] = kI2cControlRead;
  request[host::kI2cDevice] = kI2cDeviceAddress;
  PutAddress(request, address);
  request[host::kLength] = count;
  return Finish(request, length);
}

Bytes I2cWriteRequest(std::uint8_t tag, std::uint16_t address, std::initializer_list<std::uint8_t> data,
                      std::size_t length) {
  // The buffer has room for all the data even when the report has not. With length 10 and 8 data
  // bytes, 16 bytes are filled and Finish keeps 10: two data bytes go out, while the length field
  // still says 8.
  Bytes request = Header(tag, opcode::kI2cWrite, std::max<std::size_t>(length, host::kWriteData + data.size()));
  request[host::kI2cControl] = kI2cControlWrite;
  request[host::kI2cDevice] = kI2cDeviceAddress;
  PutAddress(request, address);
  request[host::kLength] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), request.begin() + host::kWriteData);
  return Finish(request, length);
}

Bytes MtpModeRequest(std::uint8_t tag, std::uint8_t mode, std::size_t length) {
  Bytes request = Header(tag, opcode::kMtpMode, length);
  // The mode travels as two nibbles, the low one first: 0x42 becomes 0x02 and 0x04, which
  // Command::MtpMode joins again.
  request[host::kModeLow] = mode & 0x0F;
  request[host::kModeHigh] = static_cast<std::uint8_t>(mode >> 4);
  return Finish(request, length);
}

Bytes MtpReadRequest(std::uint8_t tag, std::uint16_t address, std::uint8_t count, std::size_t length) {
  Bytes request = Header(tag, opcode::kMtpRead, length);
  // All 16 address bits are sent, though Command::MtpAddress ignores the top one: 0x8010 is
  // decoded as 0x0010.
  PutAddress(request, address);
  request[host::kLength] = count;
  return Finish(request, length);
}

Bytes MtpWriteRequest(std::uint8_t tag, std::uint16_t address, const Bytes& data, std::size_t length) {
  Bytes request = Header(tag, opcode::kMtpWrite, std::max<std::size_t>(length, host::kWriteData + data.size()));
  PutAddress(request, address);
  request[host::kLength] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), request.begin() + host::kWriteData);
  return Finish(request, length);
}

Bytes ControlRequest(std::uint8_t tag, std::uint8_t subCode, std::size_t length) {
  Bytes request = Header(tag, opcode::kControl, length);
  request[host::kControlCode] = subCode;
  return Finish(request, length);
}

std::uint32_t RawHost::Answer::Le32(std::size_t index) const {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(Byte(index + i)) << (8 * i);
  return value;
}

// Reading and writing use separate handles on the same path; the destructor closes both.
RawHost::RawHost(HidPlatform& platform, const std::string& path) : platform_(platform) {
  write_ = platform_.Open(path, OpenMode::kWrite);
  read_ = platform_.Open(path, OpenMode::kRead);
}

RawHost::~RawHost() {
  platform_.Close(write_);
  platform_.Close(read_);
}

IoResult RawHost::Send(const Bytes& request) { return platform_.Write(write_, request.data(), request.size()); }

RawHost::Answer RawHost::Receive(std::uint32_t timeoutMs, std::size_t capacity) {
  Answer answer;
  // The filler is not zero, so bytes that a read counts but does not fill stand out from real
  // zeros.
  answer.bytes.assign(capacity, 0xEE);
  const IoResult result = platform_.Read(read_, answer.bytes.data(), capacity, timeoutMs);
  answer.status = result.status;
  // Unless the read succeeded, the answer is empty, so no filler is left to be taken for data.
  answer.bytes.resize(result.status == IoStatus::kOk ? result.count : 0);
  return answer;
}

// Returns the next report read without comparing its tag with the request's, so matching them is
// up to the caller. The result of Send is not passed on; a test that needs it calls Send and
// Receive itself.
RawHost::Answer RawHost::Exchange(const Bytes& request, std::uint32_t timeoutMs) {
  Send(request);
  return Receive(timeoutMs);
}

}  // namespace torv::sim
