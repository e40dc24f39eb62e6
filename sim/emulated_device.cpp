/*
 * Plays the device side of the protocol: an output report is decoded, matched against the fault
 * rules and executed on registers, EEPROM or MTP, and its answer is queued with a ready time. The
 * device does not change its own plugged state; it files plug requests, and its driver takes them
 * and calls OnPlugged or OnUnplugged. Emit fills the in-flight queue and PopInput empties it in
 * the same order. Time enters only through the nowMs arguments, so the code reads no clock.
 */
#include "sim/emulated_device.h"

#include <algorithm>
#include <utility>

namespace torv::sim {

namespace {

// The lower bound of 2 is the ID byte plus one data byte, so inputLength - 1 cannot drop to zero.
constexpr std::uint16_t ClampLength(std::uint16_t length) {
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(length, 2, kMaxReportLength));
}

constexpr std::uint32_t kEepromWriteEnableBit = 1U << 16;
constexpr std::uint32_t kEepromUnprotectBit = 1U << 0;
constexpr std::uint8_t kForeignFill = 0x5A;

}  // namespace

// The pattern starts 0x31, 0x38 and repeats after 256 bytes. It does reach 0xFF where the low
// address byte is 0x42 (66 * 7 + 49 = 511), so a blank check has to sample other addresses.
std::uint8_t OldFirmwareByte(std::size_t address) {
  return static_cast<std::uint8_t>((address * 7U + 0x31U) & 0xFFU);
}

// For tags 1 to 240, back stays within 1 to 239, so the result never comes full circle to the tag
// itself. Tag 1 with step 1 gives 240; step 240 starts over as one step back. Step 0 counts as 1.
std::uint8_t StaleTag(std::uint8_t tag, std::uint32_t step) {
  const std::uint32_t s = step == 0 ? 1 : step;
  if (tag >= 1 && tag <= 240) {
    const std::uint32_t back = 1 + (s - 1) % 239;
    return static_cast<std::uint8_t>((tag - 1U + 240U - back) % 240U + 1U);
  }
  const std::uint32_t back = 1 + (s - 1) % 255;
  return static_cast<std::uint8_t>((tag + 256U - back) % 256U);
}

EmulatedDevice::EmulatedDevice(DeviceOptions options) : options_(options), identity_(options.identity) {
  // Clamped in the stored copy, so Options() reports the lengths in effect rather than those asked
  // for.
  options_.inputLength = ClampLength(options_.inputLength);
  options_.outputLength = ClampLength(options_.outputLength);
  eeprom_.Bytes().fill(options_.eepromFill);
  if (options_.mtpContent == MtpContent::kOldFirmware) {
    for (std::size_t i = 0; i < kMtpSize; ++i) mtp_.Bytes()[i] = OldFirmwareByte(i);
  }
  plugRequests_.reserve(4);
  ResetVolatileState();
}

// Serves both the constructor and OnUnplugged. Clear comes first, so values put in by the host or
// by SetRegister are gone before the fixed ones are written.
void EmulatedDevice::ResetVolatileState() {
  registers_.Clear();
  registers_.Write(reg::kChipInfo0, CHIP_INFO0_VALUE);
  registers_.Write(reg::kChipInfo2, CHIP_INFO2_VALUE);
  registers_.Write(reg::kChipRevision, options_.chipRevision);
  registers_.Write(reg::kChipId, options_.chipId);
  registers_.Write(reg::kEepromControl, 0x00000001);
  registers_.Write(reg::kEepromProtect, 0x00000000);
  registers_.Write(reg::kMtpControl, 0x00000000);
  mtp_.SetMode(mtp_mode::kIdle);
}

// The MTP status comes from the memory's mode, not from the register file, so the two cannot
// disagree.
std::uint32_t EmulatedDevice::Register(std::uint32_t address) const {
  if (address == reg::kMtpStatus) return mtp_.Mode();
  return registers_.Read(address);
}

void EmulatedDevice::HandleOutputReport(const std::uint8_t* report, std::size_t length, std::uint64_t nowMs) {
  const std::uint64_t index = commandCounter_++;
  Command command;
  const bool decoded = Command::Decode(report, length, options_.outputLength, command);
  transcript_.RecordOutput(nowMs, identity_, decoded ? &command : nullptr, report, length);
  const FaultPlan plan = faults_.Apply(index, decoded ? &command : nullptr);
  // The command is lost here: it has been counted and recorded, but nothing is executed and no
  // answer is made.
  if (plan.unplug) {
    plugRequests_.push_back(PlugRequest{nowMs, false, identity_});
    if (plan.replugAfterMs)
      plugRequests_.push_back(PlugRequest{nowMs + *plan.replugAfterMs, true, identity_});
    return;
  }
  if (!decoded) return;

  InputReport answer;
  answer.length = static_cast<std::uint16_t>(options_.inputLength - 1);
  bool answered = Execute(command, nowMs, answer);
  // Runs after Execute, so a byte just written can be damaged, while the answer to a read already
  // holds the undamaged data.
  ApplyCorruptions(plan);
  // Only the answer is suppressed; the command has already taken effect.
  if (!options_.answerUnawaited && command.IsUnawaited()) answered = false;

  const std::uint64_t readyMs = nowMs + plan.delayMs;
  for (std::uint32_t i = 0; i < plan.foreignFlood; ++i) EmitForeign(readyMs);
  if (!answered) return;
  if (plan.i2cLengthByte) answer.SetHostByte(host::kAnswerLength, *plan.i2cLengthByte);
  if (plan.shortHostLength) {
    // The host length counts the ID byte: 10 leaves 9 data bytes, and 1 leaves none.
    const std::size_t hostLength = std::clamp<std::size_t>(*plan.shortHostLength, 1, answer.length + 1U);
    answer.length = static_cast<std::uint16_t>(hostLength - 1);
  }
  const std::uint32_t stale = plan.staleInstead > 0 ? plan.staleInstead : plan.staleFirst;
  // Counts down so that the oldest tag leaves first: for tag 5 and two stale reports the tags are
  // 3, then 4, then 5 unless staleInstead or dropAnswer holds the real answer back.
  for (std::uint32_t i = stale; i >= 1; --i) {
    InputReport old = answer;
    old.SetHostByte(host::kAnswerTag, StaleTag(command.Tag(), i));
    Emit(old, readyMs);
  }
  if (plan.staleInstead == 0 && !plan.dropAnswer) Emit(answer, readyMs);
}

bool EmulatedDevice::Execute(const Command& command, std::uint64_t nowMs, InputReport& answer) {
  answer.SetHostByte(host::kAnswerOpcode, command.Opcode());
  answer.SetHostByte(host::kAnswerTag, command.Tag());
  switch (command.Opcode()) {
    case opcode::kRegisterRead:
      answer.SetHostLe32(host::kAnswerValue, Register(command.RegisterAddress()));
      return true;
    case opcode::kRegisterWrite: {
      const std::uint32_t address = command.RegisterAddress();
      const bool readOnly =
          address == reg::kChipId || address == reg::kChipRevision || address == reg::kMtpStatus;
      // A write to a read-only register is dropped silently; the answer still echoes the value
      // sent.
      if (!readOnly) registers_.Write(address, command.RegisterValue());
      answer.SetHostLe32(host::kAnswerValue, command.RegisterValue());
      return true;
    }
    case opcode::kI2cRead:
    case opcode::kI2cWrite:
      ExecuteI2c(command, answer);
      return true;
    case opcode::kMtpMode:
      mtp_.SetMode(command.MtpMode());
      answer.SetHostByte(host::kAnswerLength, command.MtpMode());
      return true;
    case opcode::kMtpRead:
    case opcode::kMtpWrite:
      ExecuteMtpData(command, answer);
      return true;
    case opcode::kControl:
      answer.SetHostByte(host::kControlCode, command.ControlCode());
      ExecuteControl(command, nowMs);
      return true;
    default:
      return false;
  }
}

// With the option on, a reset leaves both bits clear (control is 1, protect is 0), so the host
// must enable writing again after each replug.
bool EmulatedDevice::EepromWritable() const {
  if (!options_.requireEepromWriteEnable) return true;
  return (registers_.Read(reg::kEepromControl) & kEepromWriteEnableBit) != 0 &&
         (registers_.Read(reg::kEepromProtect) & kEepromUnprotectBit) != 0;
}

void EmulatedDevice::ExecuteI2c(const Command& command, InputReport& answer) {
  const bool read = command.Opcode() == opcode::kI2cRead;
  const std::uint8_t length = command.TransferLength();
  // The length test also guards data below, which holds kI2cMaxLength bytes.
  const bool valid = command.Byte(host::kI2cControl) == (read ? kI2cControlRead : kI2cControlWrite) &&
                     command.Byte(host::kI2cDevice) == kI2cDeviceAddress && length >= 1 &&
                     length <= kI2cMaxLength;
  if (!valid) {
    answer.SetHostByte(host::kAnswerLength, 0);
    return;
  }
  std::uint8_t data[kI2cMaxLength] = {};
  if (read) {
    eeprom_.Read(command.I2cAddress(), data, length);
    for (std::size_t i = 0; i < length; ++i) answer.SetHostByte(host::kAnswerData + i, data[i]);
  } else if (EepromWritable()) {
    for (std::size_t i = 0; i < length; ++i) data[i] = command.Byte(host::kWriteData + i);
    eeprom_.Write(command.I2cAddress(), data, length);
  }
  answer.SetHostByte(host::kAnswerLength, length);
}

void EmulatedDevice::ExecuteMtpData(const Command& command, InputReport& answer) {
  std::uint8_t data[kMaxReportLength] = {};
  std::size_t length = command.TransferLength();
  if (command.Opcode() == opcode::kMtpWrite) {
    length = std::min(length, command.Length() > host::kWriteData ? command.Length() - host::kWriteData : 0);
    for (std::size_t i = 0; i < length; ++i) data[i] = command.Byte(host::kWriteData + i);
    mtp_.Program(command.MtpAddress(), data, length);
  } else {
    // Host bytes left after the answer's header: 64 data bytes make 65 host bytes, less the 4
    // before the data, so at most 61 are read.
    const std::size_t room =
        answer.length + 1U > host::kAnswerData ? answer.length + 1U - host::kAnswerData : 0;
    length = std::min(length, room);
    mtp_.Read(command.MtpAddress(), data, length);
    for (std::size_t i = 0; i < length; ++i) answer.SetHostByte(host::kAnswerData + i, data[i]);
  }
  answer.SetHostByte(host::kAnswerLength, static_cast<std::uint8_t>(length));
}

void EmulatedDevice::ExecuteControl(const Command& command, std::uint64_t nowMs) {
  if (command.ControlCode() == kControlPrepareWrite) {
    ++prepareCount_;
    return;
  }
  if (command.ControlCode() != kControlRestart) return;
  ++restartCount_;
  // With the default delays, a restart at 1000 asks to leave at 1000 and to arrive at 2500.
  const std::uint64_t leaveMs = nowMs + options_.restartUnplugDelayMs;
  plugRequests_.push_back(PlugRequest{leaveMs, false, identity_});
  if (options_.restartTarget == RestartTarget::kNeverReturn) return;
  const Identity target =
      options_.restartTarget == RestartTarget::kUpdateModeB ? Identity::kUpdateModeB : Identity::kUpdateModeA;
  plugRequests_.push_back(PlugRequest{leaveMs + options_.restartReplugDelayMs, true, target});
}

// Flips the mask's bits directly in the cells, past MTP mode and EEPROM write protection.
// Addresses wrap at the memory's size.
void EmulatedDevice::ApplyCorruptions(const FaultPlan& plan) {
  for (std::size_t i = 0; i < plan.corruptionCount; ++i) {
    const auto& corruption = plan.corruptions[i];
    if (corruption.memory == MemoryKind::kMtp) {
      mtp_.Bytes()[corruption.address % kMtpSize] ^= corruption.mask;
    } else {
      eeprom_.Bytes()[corruption.address % kEepromSize] ^= corruption.mask;
    }
  }
}

void EmulatedDevice::Emit(const InputReport& report, std::uint64_t readyMs) {
  if (!plugged_) return;
  std::uint64_t ready = readyMs;
  // Three reports queued at 100 with an interval of 1 become ready at 100, 101 and 102. The first
  // after a plug is exempt, as the last ready time belongs to an earlier connection. Ready times
  // thus never decrease, and the front of the queue is the earliest.
  if (sentSincePlug_) ready = std::max(ready, lastReadyMs_ + options_.inputIntervalMs);
  lastReadyMs_ = ready;
  sentSincePlug_ = true;
  InputReport& slot = inFlight_.PushBack();
  slot = report;
  slot.readyMs = ready;
  // Recorded when queued, so a report lost to a later unplug still appears in the transcript.
  transcript_.RecordInput(identity_, slot);
}

void EmulatedDevice::EmitForeign(std::uint64_t readyMs) {
  InputReport foreign;
  foreign.length = static_cast<std::uint16_t>(options_.inputLength - 1);
  std::fill_n(foreign.data.begin(), foreign.length, kForeignFill);
  foreign.SetHostByte(host::kAnswerOpcode, 0);
  foreign.SetHostByte(host::kAnswerTag, 0);
  Emit(foreign, readyMs);
}

void EmulatedDevice::SendForeignReports(std::uint32_t count, std::uint64_t nowMs) {
  for (std::uint32_t i = 0; i < count; ++i) EmitForeign(nowMs);
}

bool EmulatedDevice::NextInputReadyMs(std::uint64_t& readyMs) const {
  if (inFlight_.Empty()) return false;
  readyMs = inFlight_.Front().readyMs;
  return true;
}

bool EmulatedDevice::PopInput(std::uint64_t nowMs, InputReport& out) {
  if (inFlight_.Empty() || inFlight_.Front().readyMs > nowMs) return false;
  out = inFlight_.Front();
  inFlight_.PopFront();
  return true;
}

bool EmulatedDevice::TakePlugRequest(PlugRequest& out) {
  if (plugRequests_.empty()) return false;
  out = plugRequests_.front();
  // Oldest first, so the request to leave is taken before the return that follows it.
  plugRequests_.erase(plugRequests_.begin());
  return true;
}

UsbIds EmulatedDevice::CurrentIds() const {
  switch (identity_) {
    case Identity::kNormalFirmware:
      return options_.normalFirmwareIds;
    case Identity::kLoader:
      return options_.loaderIds;
    case Identity::kUpdateModeA:
      return options_.updateModeAIds;
    case Identity::kUpdateModeB:
      return options_.updateModeBIds;
    case Identity::kEvalBoard:
      break;
  }
  return IdsOf(identity_);
}

void EmulatedDevice::OnPlugged(Identity identity, std::uint64_t nowMs) {
  identity_ = identity;
  plugged_ = true;
  sentSincePlug_ = false;
  transcript_.RecordPlug(nowMs, identity_, true);
}

void EmulatedDevice::OnUnplugged(std::uint64_t nowMs) {
  plugged_ = false;
  // Plug requests and the command counter survive on purpose of the restart: the pending arrival
  // must still be taken after the device has left.
  inFlight_.Clear();
  ResetVolatileState();
  transcript_.RecordPlug(nowMs, identity_, false);
}

}  // namespace torv::sim
