// The record of everything that crossed the wire of one device: output reports as the device
// received them, input reports as the host will see them, and the device leaving and arriving.
// Off, it records nothing and allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device_identity.h"
#include "sim/protocol.h"

namespace torv::sim {

enum class Direction {
  kHostToDevice,  // an output report
  kDeviceToHost,  // an input report
  kUnplugged,     // the device left the bus
  kPlugged,       // the device arrived
};

struct TranscriptEntry {
  std::uint64_t timeMs = 0;  // written at / ready at / happened at
  Direction direction = Direction::kHostToDevice;
  Identity identity = Identity::kNormalFirmware;
  // Host-side bytes: report ID in byte 0. Output reports written without the ID byte are stored
  // with it, so offsets are the same for both forms; `writtenLength` keeps what the host wrote.
  std::vector<std::uint8_t> bytes;
  std::size_t writtenLength = 0;

  std::uint8_t Byte(std::size_t index) const { return index < bytes.size() ? bytes[index] : std::uint8_t{0}; }
  // Opcode and tag sit at host bytes 2 and 1 in output reports, 1 and 2 in answers.
  std::uint8_t Opcode() const;
  std::uint8_t Tag() const;
};

class Transcript {
 public:
  void SetEnabled(bool on) { enabled_ = on; }
  bool Enabled() const { return enabled_; }

  void RecordOutput(std::uint64_t timeMs, Identity identity, const Command* command,
                    const std::uint8_t* raw, std::size_t length);
  void RecordInput(Identity identity, const InputReport& report);
  void RecordPlug(std::uint64_t timeMs, Identity identity, bool arrived);
  void Clear() { entries_.clear(); }

  const std::vector<TranscriptEntry>& Entries() const { return entries_; }
  std::vector<TranscriptEntry> Outputs() const;
  std::vector<TranscriptEntry> Outputs(std::uint8_t opcode) const;
  std::vector<TranscriptEntry> Inputs() const;
  std::size_t CountOutputs(std::uint8_t opcode) const;
  // One line per entry: time, direction, identity and the bytes in hex (trailing zeros cut).
  std::string ToText() const;

 private:
  bool enabled_ = true;
  std::vector<TranscriptEntry> entries_;
};

}  // namespace torv::sim
