/*
 * Turns a list of fault rules into the plan of what goes wrong with one output report. Apply tests
 * the rules in the order they were added: Matches decides on index, predicate and remaining count,
 * AddTo folds the rule's action into the plan, and the rule's bookkeeping is then updated in
 * place. The same call repeated can therefore give a different plan, because a rule with a limited
 * count runs out. The free functions below build the pieces: actions, predicates over a decoded
 * command, and rules that join the two.
 */
#include "sim/fault_rules.h"

#include <utility>

namespace torv::sim {

namespace {

// Index and predicate must both agree when both are set. A spent rule has count 0, while kForever
// (-1) passes this test at any time. A rule with a predicate cannot match a null command, even if
// its index fits.
bool Matches(const FaultRule& rule, std::uint64_t index, const Command* command) {
  if (rule.count == 0) return false;
  if (rule.commandIndex && *rule.commandIndex != index) return false;
  if (rule.predicate) return command != nullptr && rule.predicate(*command);
  return true;
}

// Delays and stale or foreign counts add up, so delays of 100 and 50 give 150 ms. Lengths and the
// replug time are overwritten, so the rule added last decides: short answers of 10 and then 20
// leave 20, and a later unplug without a replug time clears an earlier one.
void AddTo(FaultPlan& plan, const FaultAction& action) {
  switch (action.kind) {
    case FaultKind::kDropAnswer: plan.dropAnswer = true; break;
    case FaultKind::kDelayAnswer: plan.delayMs += action.value; break;
    case FaultKind::kShortAnswer: plan.shortHostLength = static_cast<std::uint16_t>(action.value); break;
    case FaultKind::kStaleFirst: plan.staleFirst += action.value; break;
    case FaultKind::kStaleInstead: plan.staleInstead += action.value; break;
    case FaultKind::kWrongI2cLength: plan.i2cLengthByte = static_cast<std::uint8_t>(action.value); break;
    case FaultKind::kForeignFlood: plan.foreignFlood += action.value; break;
    case FaultKind::kUnplug:
      plan.unplug = true;
      plan.replugAfterMs = action.replugAfterMs;
      break;
    case FaultKind::kCorruptByte:
      if (plan.corruptionCount < FaultPlan::kMaxCorruptions) {
        plan.corruptions[plan.corruptionCount++] = {action.memory, action.address, action.mask};
      }
      break;
  }
}

// Opcodes without an address yield 0, so IsOpcodeAt(op, 0) holds for every command with such an
// opcode.
std::uint32_t AddressOf(const Command& command) {
  switch (command.Opcode()) {
    case opcode::kRegisterRead:
    case opcode::kRegisterWrite: return command.RegisterAddress();
    case opcode::kI2cRead:
    case opcode::kI2cWrite: return command.I2cAddress();
    case opcode::kMtpRead:
    case opcode::kMtpWrite: return command.MtpAddress();
    default: return 0;
  }
}

}  // namespace

// The id is the position in the list. Entries stay in place when their count runs out, so an id
// holds until Clear, after which numbering starts again at 0.
std::size_t FaultRuleSet::Add(FaultRule rule) {
  rules_.push_back(Entry{std::move(rule), 0});
  return rules_.size() - 1;
}

FaultPlan FaultRuleSet::Apply(std::uint64_t index, const Command* command) {
  FaultPlan plan;
  for (Entry& entry : rules_) {
    if (!Matches(entry.rule, index, command)) continue;
    AddTo(plan, entry.rule.action);
    ++entry.fired;
    // A negative count is left alone; decrementing it would not change Matches, but -1 stays
    // recognisable as kForever.
    if (entry.rule.count > 0) --entry.rule.count;
  }
  return plan;
}

unsigned FaultRuleSet::TimesFired(std::size_t ruleId) const {
  return ruleId < rules_.size() ? rules_[ruleId].fired : 0U;
}

// The count keeps its default of 1, so the rule acts once and stays spent even if the same index
// comes round again.
FaultRule AtCommand(std::uint64_t index, FaultAction action) {
  FaultRule rule;
  rule.commandIndex = index;
  rule.action = action;
  return rule;
}

FaultRule When(CommandPredicate predicate, FaultAction action, int count) {
  FaultRule rule;
  rule.predicate = std::move(predicate);
  rule.count = count;
  rule.action = action;
  return rule;
}

FaultAction MakeAction(FaultKind kind, std::uint32_t value) {
  FaultAction action;
  action.kind = kind;
  action.value = value;
  return action;
}

FaultAction DropAnswer() { return MakeAction(FaultKind::kDropAnswer, 0); }
FaultAction DelayAnswer(std::uint32_t ms) { return MakeAction(FaultKind::kDelayAnswer, ms); }
FaultAction ShortAnswer(std::uint16_t hostLength) { return MakeAction(FaultKind::kShortAnswer, hostLength); }
FaultAction StaleFirst(std::uint32_t count) { return MakeAction(FaultKind::kStaleFirst, count); }
FaultAction StaleInstead(std::uint32_t count) { return MakeAction(FaultKind::kStaleInstead, count); }
FaultAction WrongI2cLength(std::uint8_t lengthByte) { return MakeAction(FaultKind::kWrongI2cLength, lengthByte); }
FaultAction ForeignFlood(std::uint32_t count) { return MakeAction(FaultKind::kForeignFlood, count); }

FaultAction CorruptByte(MemoryKind memory, std::uint16_t address, std::uint8_t mask) {
  FaultAction action = MakeAction(FaultKind::kCorruptByte, 0);
  action.memory = memory;
  action.address = address;
  action.mask = mask;
  return action;
}

FaultAction UnplugDevice(std::optional<std::uint32_t> replugAfterMs) {
  FaultAction action = MakeAction(FaultKind::kUnplug, 0);
  action.replugAfterMs = replugAfterMs;
  return action;
}

// The value is captured by copy, here and in the predicates below, because the rule outlives this
// call.
CommandPredicate IsOpcode(std::uint8_t op) {
  return [op](const Command& command) { return command.Opcode() == op; };
}

CommandPredicate IsOpcodeAt(std::uint8_t op, std::uint32_t address) {
  return [op, address](const Command& command) {
    return command.Opcode() == op && AddressOf(command) == address;
  };
}

CommandPredicate IsMtpMode(std::uint8_t mode) {
  return [mode](const Command& command) {
    return command.Opcode() == opcode::kMtpMode && command.MtpMode() == mode;
  };
}

CommandPredicate IsControl(std::uint8_t subCode) {
  return [subCode](const Command& command) {
    return command.Opcode() == opcode::kControl && command.ControlCode() == subCode;
  };
}

}  // namespace torv::sim
