/*
 * Maps each emulated identity to its USB vendor/product pair and to a short printable name, and
 * tells which two identities count as update mode.
 */
#include "sim/device_identity.h"

#include "torv/identifiers.h"

namespace torv::sim {

UsbIds IdsOf(Identity identity) {
  switch (identity) {
    case Identity::kNormalFirmware: return {PRODUCT_VID, PRODUCT_PID};
    case Identity::kLoader: return {CHIP_VID, LOADER_PID};
    case Identity::kUpdateModeA: return {CHIP_VID, UPDATE_PID_A};
    case Identity::kUpdateModeB: return {CHIP_VID, UPDATE_PID_B};
    case Identity::kEvalBoard: return {CHIP_VID, EVAL_BOARD_PID};
  }
  // Reached only by a value outside the enumerators, since the switch handles each of them; the
  // pair is then 0/0.
  return {};
}

std::string_view NameOf(Identity identity) {
  switch (identity) {
    case Identity::kNormalFirmware: return "normal";
    case Identity::kLoader: return "loader";
    case Identity::kUpdateModeA: return "update-A";
    case Identity::kUpdateModeB: return "update-B";
    case Identity::kEvalBoard: return "eval-board";
  }
  return "?";
}

bool IsUpdateMode(Identity identity) {
  return identity == Identity::kUpdateModeA || identity == Identity::kUpdateModeB;
}

}  // namespace torv::sim
