// The station's ports file on any bytes: what it accepts is a set of slots the station can use,
// and what it refuses is said in a line that is safe to print.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/ports_config.h"
#include "text/outside_text.h"
#include "fuzz/fuzz_targets.h"

namespace torv::fuzz {

int PortsText(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<SlotConfig> slots;
  std::string error;
  if (!ParsePortsText(text, "ports.conf", slots, error)) {
    TORV_FUZZ_CHECK(slots.empty());
    TORV_FUZZ_CHECK(error.starts_with("ports.conf:"));
    for (const char c : error) {
      const auto byte = static_cast<unsigned char>(c);
      TORV_FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);  // nothing from the file works the terminal
    }
    return 0;
  }
  std::set<std::string> labels;
  std::set<std::string> ports;
  std::string again;
  for (const SlotConfig& slot : slots) {
    TORV_FUZZ_CHECK(!slot.label.empty() && slot.label.size() <= SLOT_LABEL_MAX_BYTES);
    TextFault fault;
    ScanShowableText(slot.label, fault);
    TORV_FUZZ_CHECK(fault.kind == TextFault::Kind::kNone);
    TORV_FUZZ_CHECK(slot.label.find_first_of(" \t") != 0 && slot.label.find('=') == std::string::npos);
    TORV_FUZZ_CHECK(IsPortName(slot.port));
    TORV_FUZZ_CHECK(labels.insert(slot.label).second);
    TORV_FUZZ_CHECK(ports.insert(slot.port).second);
    again += slot.label + "=" + slot.port + "\n";
  }
  // What was read, written out plainly, reads back the same.
  std::vector<SlotConfig> reread;
  TORV_FUZZ_CHECK(ParsePortsText(again, "again", reread, error));
  TORV_FUZZ_CHECK(reread.size() == slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    TORV_FUZZ_CHECK(reread[i].label == slots[i].label && reread[i].port == slots[i].port);
  }
  return 0;
}

}  // namespace torv::fuzz
