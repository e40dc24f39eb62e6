/*
 * Keeps an ordered list of what passed between host and device, and filters, counts or prints it.
 * The record methods append to one vector while recording is on, building host-side bytes so that
 * later lookups use the same offsets whichever form the report came in. The queries walk that
 * vector from the start, test the direction first and return copies, which stay valid after the
 * transcript is cleared.
 */
#include "sim/transcript.h"

#include <cstdio>

namespace torv::sim {

// Plug entries carry no bytes, so they read as 0 here, as does an entry too short to hold the
// opcode.
std::uint8_t TranscriptEntry::Opcode() const {
  return Byte(direction == Direction::kDeviceToHost ? host::kAnswerOpcode : host::kOpcode);
}

std::uint8_t TranscriptEntry::Tag() const {
  return Byte(direction == Direction::kDeviceToHost ? host::kAnswerTag : host::kTag);
}

// A parsed command takes precedence over the raw bytes. With neither, the entry is still appended,
// empty but with its written length.
void Transcript::RecordOutput(std::uint64_t timeMs, Identity identity, const Command* command,
                              const std::uint8_t* raw, std::size_t length) {
  if (!enabled_) return;
  TranscriptEntry entry{timeMs, Direction::kHostToDevice, identity, {}, length};
  if (command != nullptr) {
    entry.bytes.resize(command->Length());
    for (std::size_t i = 0; i < entry.bytes.size(); ++i) entry.bytes[i] = command->Byte(i);
  } else if (raw != nullptr) {
    entry.bytes.assign(raw, raw + length);
  }
  entries_.push_back(std::move(entry));
}

void Transcript::RecordInput(Identity identity, const InputReport& report) {
  if (!enabled_) return;
  TranscriptEntry entry{report.readyMs, Direction::kDeviceToHost, identity, {}, report.length + 1U};
  // One byte more than the report, for the report ID, which stays 0: a 64-byte report gives 65
  // bytes, with data[0] at bytes[1].
  entry.bytes.resize(report.length + 1U);
  for (std::size_t i = 0; i < report.length; ++i) entry.bytes[i + 1] = report.data[i];
  entries_.push_back(std::move(entry));
}

void Transcript::RecordPlug(std::uint64_t timeMs, Identity identity, bool arrived) {
  if (!enabled_) return;
  entries_.push_back(
      TranscriptEntry{timeMs, arrived ? Direction::kPlugged : Direction::kUnplugged, identity, {}, 0});
}

std::vector<TranscriptEntry> Transcript::Outputs() const {
  std::vector<TranscriptEntry> out;
  for (const auto& entry : entries_) {
    if (entry.direction == Direction::kHostToDevice) out.push_back(entry);
  }
  return out;
}

std::vector<TranscriptEntry> Transcript::Outputs(std::uint8_t opcode) const {
  std::vector<TranscriptEntry> out;
  for (const auto& entry : entries_) {
    if (entry.direction == Direction::kHostToDevice && entry.Opcode() == opcode) out.push_back(entry);
  }
  return out;
}

std::vector<TranscriptEntry> Transcript::Inputs() const {
  std::vector<TranscriptEntry> out;
  for (const auto& entry : entries_) {
    if (entry.direction == Direction::kDeviceToHost) out.push_back(entry);
  }
  return out;
}

std::size_t Transcript::CountOutputs(std::uint8_t opcode) const {
  std::size_t count = 0;
  for (const auto& entry : entries_) {
    if (entry.direction == Direction::kHostToDevice && entry.Opcode() == opcode) ++count;
  }
  return count;
}

std::string Transcript::ToText() const {
  std::string text;
  // Large enough for the longest piece: 20 digits and the text of the zeros note take 31 bytes
  // with the terminator.
  char field[32];
  for (const auto& entry : entries_) {
    const char* arrow = "H>D";
    if (entry.direction == Direction::kDeviceToHost) arrow = "D>H";
    if (entry.direction == Direction::kUnplugged) arrow = "---";
    if (entry.direction == Direction::kPlugged) arrow = "+++";
    std::snprintf(field, sizeof field, "%8llu ms %s ", static_cast<unsigned long long>(entry.timeMs), arrow);
    text += field;
    text += NameOf(entry.identity);
    // At least three bytes stay, so ID, opcode and tag show even when zero. With 65 bytes and the
    // last non-zero one at index 4, five are printed, then (+60 zeros).
    std::size_t used = entry.bytes.size();
    while (used > 3 && entry.bytes[used - 1] == 0) --used;
    for (std::size_t i = 0; i < used; ++i) {
      std::snprintf(field, sizeof field, " %02X", entry.bytes[i]);
      text += field;
    }
    if (used < entry.bytes.size()) {
      std::snprintf(field, sizeof field, " (+%zu zeros)", entry.bytes.size() - used);
      text += field;
    }
    text += '\n';
  }
  return text;
}

}  // namespace torv::sim
