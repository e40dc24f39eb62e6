// One emulated device: what it answers to each output report, what it stores, when it leaves and
// comes back. The platform (emulated_platform.h) carries reports to and from it; tests may also
// drive it directly.
//
// Contract (tests rely on it; host byte N of an input report is data byte N-1 of the device):
// - Output reports: an output report of outputLength bytes carries the report ID (must be 0) in
//   byte 0; one of outputLength-1 bytes is the USB form without it. Other lengths are read as the
//   ID form, cut to outputLength, missing bytes as 0. A report with another ID is recorded and
//   ignored. Every report written counts as one command (see the fault rules' command index).
// - Answers are inputLength-1 data bytes: host byte 1 = the opcode, host byte 2 = the echoed tag,
//   the rest as below, unused bytes 0. Reports leave the device in order, at least
//   inputIntervalMs apart (an interrupt endpoint is polled once per interval), so a burst of N
//   reports takes N-1 intervals to arrive.
// - 0x22 register read: host bytes 3..6 = value, little-endian. 0x21 register write: stores the
//   value and echoes it in 3..6. Registers: 0x80007C14 chip ID and 0x80007C10 revision (from the
//   options, read-only), 0x80007C00 and 0x80007C08 fixed ID words, 0x80004000 and 0x80004004
//   EEPROM write control, 0x80000084 MTP control (stored), 0x80000080 MTP status (reads the current
//   MTP mode, read-only). Any other address reads 0 until written.
// - 0x11 / 0x12 I2C EEPROM write / read (32 KiB, addresses wrap): control byte (host 3) 0xA0 to
//   write or 0xE4 to read, device address (host 4) 0xA0, address in host 5 (high) and 6 (low),
//   length 1..8 in host 7, write data from host 8. The answer carries the length in host 3 and, for
//   a read, the data from host 4. A wrong control byte, device address or length is not carried
//   out and is answered with length 0. With requireEepromWriteEnable, a write is carried out only
//   while bit 16 of 0x80004000 and bit 0 of 0x80004004 are set; otherwise it is answered as usual
//   and changes nothing (a write-protected EEPROM acknowledges too).
// - 0x43 MTP mode: mode = (host 3 & 0xF) | (host 4 & 0xF) << 4. 0x00 idle, 0x01 read, 0x04 write;
//   0x12, 0x22, 0x42, 0x82 erase quarter 0, 1, 2, 3 (8 KiB each) to 0xFF at once, so only all four
//   leave the memory blank. Answer: mode in host 3.
// - 0x41 / 0x42 MTP write / read (32 KiB): address = (host 5 & 0x7F) << 8 | host 6, length in
//   host 7, bounded to the bytes the request carries (from host 8) or the answer holds (from host
//   4). A write programs (old AND data) only in write mode; a read returns the cells in read mode
//   and zeros otherwise. Both are answered whatever the mode, length in host 3.
// - 0xAB control, sub-code in host 3 (echoed in host 3): 0xCD counts a prepare-for-write; 0xEF
//   answers, leaves the bus restartUnplugDelayMs later and arrives restartReplugDelayMs after that
//   as the restart target (whatever it was before: loader, normal or update mode). Other sub-codes
//   are answered and do nothing.
// - Every command above is answered, also 0x43 mode 0 and 0xAB, unless answerUnawaited is off;
//   unknown opcodes are not answered.
// - Leaving the bus is a power cycle: reports in flight are lost, MTP goes idle and the registers
//   return to their initial values. EEPROM, MTP cells and the counters stay.
// - Fault rules (fault_rules.h) act on the command before it is carried out (unplug), after it
//   (corrupt a byte) and on its answer (drop, delay, short, stale tags, wrong I2C length, foreign
//   reports first). Stale tags are the tags that came before the command's own tag in the host's
//   running order 240, 1, 2, ..., 240 (for a tag outside it: tag-1, tag-2, ... modulo 256); they
//   never equal the command's tag. Foreign reports have opcode 0 and tag 0, filled with 0x5A.
//
// Not thread-safe: the platform serialises calls under its lock. Tests read the accessors while no
// host thread is running.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/device_identity.h"
#include "sim/fault_rules.h"
#include "sim/memories.h"
#include "sim/protocol.h"
#include "sim/ring_queue.h"
#include "sim/transcript.h"
#include "torv/identifiers.h"

namespace torv::sim {

enum class RestartTarget { kUpdateModeA, kUpdateModeB, kNeverReturn };
enum class MtpContent { kErased, kOldFirmware };

inline constexpr std::uint32_t CHIP_INFO0_VALUE = 0x00010203;
inline constexpr std::uint32_t CHIP_INFO2_VALUE = 0x5A5A0001;

struct DeviceOptions {
  Identity identity = Identity::kNormalFirmware;
  std::uint16_t inputLength = 65;   // report-ID byte counted; at most kMaxReportLength
  std::uint16_t outputLength = 65;  // report-ID byte counted; at most kMaxReportLength
  std::uint32_t chipId = EXPECTED_CHIP_ID;
  std::uint32_t chipRevision = EXPECTED_CHIP_REV;
  std::uint8_t eepromFill = 0xFF;
  MtpContent mtpContent = MtpContent::kOldFirmware;
  bool requireEepromWriteEnable = false;
  bool answerUnawaited = true;
  RestartTarget restartTarget = RestartTarget::kUpdateModeA;
  std::uint32_t restartUnplugDelayMs = 0;
  std::uint32_t restartReplugDelayMs = 1500;
  std::uint32_t inputIntervalMs = 1;
  // The pairs it shows as each identity: the build's, unless it plays another product's device.
  UsbIds normalFirmwareIds = IdsOf(Identity::kNormalFirmware);
  UsbIds loaderIds = IdsOf(Identity::kLoader);
  UsbIds updateModeAIds = IdsOf(Identity::kUpdateModeA);
  UsbIds updateModeBIds = IdsOf(Identity::kUpdateModeB);
};

// The byte the "old firmware" MTP holds at `address`: never 0xFF at the blank-check addresses.
std::uint8_t OldFirmwareByte(std::size_t address);

// A plug change the device asks the platform for.
struct PlugRequest {
  std::uint64_t atMs = 0;
  bool arrive = false;
  Identity identity = Identity::kNormalFirmware;
};

class EmulatedDevice {
 public:
  explicit EmulatedDevice(DeviceOptions options = {});

  const DeviceOptions& Options() const { return options_; }

  // --- The wire, as the platform drives it.
  void HandleOutputReport(const std::uint8_t* report, std::size_t length, std::uint64_t nowMs);
  // Ready time of the next report in flight; false when none.
  bool NextInputReadyMs(std::uint64_t& readyMs) const;
  // Takes the next report in flight if it is ready at `nowMs`.
  bool PopInput(std::uint64_t nowMs, InputReport& out);
  // Takes the oldest plug change the device asked for since the last call.
  bool TakePlugRequest(PlugRequest& out);
  void OnPlugged(Identity identity, std::uint64_t nowMs);
  void OnUnplugged(std::uint64_t nowMs);
  // Sends `count` foreign input reports now (device chatter that answers nothing).
  void SendForeignReports(std::uint32_t count, std::uint64_t nowMs);

  // --- Faults.
  std::size_t AddFaultRule(FaultRule rule) { return faults_.Add(std::move(rule)); }
  void ClearFaultRules() { faults_.Clear(); }
  unsigned TimesFired(std::size_t ruleId) const { return faults_.TimesFired(ruleId); }
  void ResetCommandCounter() { commandCounter_ = 0; }
  std::uint64_t CommandCounter() const { return commandCounter_; }

  // --- State, for tests.
  Identity CurrentIdentity() const { return identity_; }
  // The vendor/product pair it shows now.
  UsbIds CurrentIds() const;
  bool IsPlugged() const { return plugged_; }
  unsigned PrepareForWriteCount() const { return prepareCount_; }
  unsigned RestartCount() const { return restartCount_; }
  std::uint32_t Register(std::uint32_t address) const;
  void SetRegister(std::uint32_t address, std::uint32_t value) { registers_.Write(address, value); }
  Eeprom& EepromMemory() { return eeprom_; }
  const Eeprom& EepromMemory() const { return eeprom_; }
  MtpMemory& Mtp() { return mtp_; }
  const MtpMemory& Mtp() const { return mtp_; }
  Transcript& GetTranscript() { return transcript_; }
  const Transcript& GetTranscript() const { return transcript_; }

 private:
  // Carries the command out and fills in its answer; false when it has none.
  bool Execute(const Command& command, std::uint64_t nowMs, InputReport& answer);
  void ExecuteI2c(const Command& command, InputReport& answer);
  void ExecuteMtpData(const Command& command, InputReport& answer);
  void ExecuteControl(const Command& command, std::uint64_t nowMs);
  bool EepromWritable() const;
  void ResetVolatileState();
  void ApplyCorruptions(const FaultPlan& plan);
  void Emit(const InputReport& report, std::uint64_t readyMs);
  void EmitForeign(std::uint64_t readyMs);

  DeviceOptions options_;
  Identity identity_;
  bool plugged_ = false;
  RegisterFile registers_;
  Eeprom eeprom_;
  MtpMemory mtp_;
  FaultRuleSet faults_;
  Transcript transcript_;
  RingQueue<InputReport> inFlight_{16};
  std::vector<PlugRequest> plugRequests_;
  std::uint64_t commandCounter_ = 0;
  std::uint64_t lastReadyMs_ = 0;
  bool sentSincePlug_ = false;
  unsigned prepareCount_ = 0;
  unsigned restartCount_ = 0;
};

// The tag `step` places before `tag` in the host's running order (see the contract above).
std::uint8_t StaleTag(std::uint8_t tag, std::uint32_t step);

}  // namespace torv::sim
