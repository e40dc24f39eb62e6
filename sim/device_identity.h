// Who the emulated device says it is on the bus: each identity is one vendor/product pair.
#pragma once
#include <cstdint>
#include <string_view>

namespace torv::sim {

enum class Identity {
  kNormalFirmware,  // PRODUCT_VID / PRODUCT_PID
  kLoader,          // CHIP_VID / LOADER_PID
  kUpdateModeA,     // CHIP_VID / UPDATE_PID_A
  kUpdateModeB,     // CHIP_VID / UPDATE_PID_B
  kEvalBoard,       // CHIP_VID / 0x0001
};

inline constexpr std::uint16_t EVAL_BOARD_PID = 0x0001;

struct UsbIds {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

UsbIds IdsOf(Identity identity);
std::string_view NameOf(Identity identity);
bool IsUpdateMode(Identity identity);

}  // namespace torv::sim
