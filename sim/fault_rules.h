// Fault injection: rules that pick output reports (by index or by content) and say what goes wrong
// with them. Several rules may match one report; their actions add up into one FaultPlan.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/protocol.h"

namespace torv::sim {

enum class FaultKind {
  kDropAnswer,      // the command takes effect, its answer is never sent
  kDelayAnswer,     // every report caused by the command is sent `value` ms later
  kShortAnswer,     // the answer is `value` bytes long on the host side (report ID counted)
  kStaleFirst,      // `value` answers carrying older tags go out before the right one
  kStaleInstead,    // `value` answers carrying older tags go out in place of the right one
  kWrongI2cLength,  // the answer's length byte (host byte 3) holds `value` instead of the length
  kCorruptByte,     // after the command took effect, the byte at `address` of `memory` is XORed with `mask`
  kUnplug,          // the device leaves the bus on receiving the command, which is lost unanswered
  kForeignFlood,    // `value` foreign input reports (tag 0, not answers) go out before the answer
};

enum class MemoryKind { kMtp, kEeprom };

// Rule counts: how many matching reports a rule acts on.
inline constexpr int kForever = -1;

struct FaultAction {
  FaultKind kind = FaultKind::kDropAnswer;
  std::uint32_t value = 0;
  MemoryKind memory = MemoryKind::kMtp;  // kCorruptByte
  std::uint16_t address = 0;             // kCorruptByte
  std::uint8_t mask = 0xFF;              // kCorruptByte
  std::optional<std::uint32_t> replugAfterMs;  // kUnplug: come back (same identity) after this long
};

using CommandPredicate = std::function<bool(const Command&)>;

struct FaultRule {
  // The report to act on: the Nth output report since the device's command counter was reset
  // (0-based), and/or reports for which the predicate holds. Neither set: every report.
  std::optional<std::uint64_t> commandIndex;
  CommandPredicate predicate;
  int count = 1;  // matching reports to act on; kForever for all
  FaultAction action;
};

// The sum of the actions that apply to one output report.
struct FaultPlan {
  struct Corruption {
    MemoryKind memory = MemoryKind::kMtp;
    std::uint16_t address = 0;
    std::uint8_t mask = 0;
  };
  static constexpr std::size_t kMaxCorruptions = 8;

  bool dropAnswer = false;
  std::uint64_t delayMs = 0;
  std::optional<std::uint16_t> shortHostLength;
  std::uint32_t staleFirst = 0;
  std::uint32_t staleInstead = 0;  // > 0: the right answer is not sent
  std::optional<std::uint8_t> i2cLengthByte;
  std::uint32_t foreignFlood = 0;
  bool unplug = false;
  std::optional<std::uint32_t> replugAfterMs;
  std::array<Corruption, kMaxCorruptions> corruptions{};
  std::size_t corruptionCount = 0;  // extra corruptions beyond kMaxCorruptions are ignored
};

class FaultRuleSet {
 public:
  // Returns the rule's id (for TimesFired).
  std::size_t Add(FaultRule rule);
  void Clear() { rules_.clear(); }
  // Builds the plan for output report number `index` and uses up one count of each rule that acts.
  // `command` is null for a report the device could not decode: only index rules without a
  // predicate can act on it.
  FaultPlan Apply(std::uint64_t index, const Command* command);
  unsigned TimesFired(std::size_t ruleId) const;

 private:
  struct Entry {
    FaultRule rule;
    unsigned fired = 0;
  };
  std::vector<Entry> rules_;
};

// Helpers for building rules.
FaultRule AtCommand(std::uint64_t index, FaultAction action);
FaultRule When(CommandPredicate predicate, FaultAction action, int count = 1);

FaultAction MakeAction(FaultKind kind, std::uint32_t value);
FaultAction DropAnswer();
FaultAction DelayAnswer(std::uint32_t ms);
FaultAction ShortAnswer(std::uint16_t hostLength);
FaultAction StaleFirst(std::uint32_t count);
FaultAction StaleInstead(std::uint32_t count);
FaultAction WrongI2cLength(std::uint8_t lengthByte);
FaultAction CorruptByte(MemoryKind memory, std::uint16_t address, std::uint8_t mask = 0xFF);
FaultAction UnplugDevice(std::optional<std::uint32_t> replugAfterMs = std::nullopt);
FaultAction ForeignFlood(std::uint32_t count);

CommandPredicate IsOpcode(std::uint8_t opcode);
// Register opcodes compare the register address, I2C opcodes the EEPROM address, MTP data opcodes
// the MTP address.
CommandPredicate IsOpcodeAt(std::uint8_t opcode, std::uint32_t address);
CommandPredicate IsMtpMode(std::uint8_t mode);
CommandPredicate IsControl(std::uint8_t subCode);

}  // namespace torv::sim
