#include "update/device_identity.h"

#include "torv/identifiers.h"

namespace torv {

OurIdentity IdentifyDevice(std::uint16_t vendorId, std::uint16_t productId) {
  // In the connect's order, so that a build whose IDs overlap names a device as the connect finds it.
  if (vendorId == PRODUCT_VID && productId == PRODUCT_PID) return OurIdentity::kNormalFirmware;
  if (vendorId != CHIP_VID) return OurIdentity::kNone;
  if (productId == LOADER_PID) return OurIdentity::kLoader;
  if (productId == UPDATE_PID_A) return OurIdentity::kUpdateModeA;
  if (productId == UPDATE_PID_B) return OurIdentity::kUpdateModeB;
  return OurIdentity::kNone;
}

const char* IdentityName(OurIdentity identity) {
  switch (identity) {
    case OurIdentity::kNormalFirmware:
      return "normal firmware";
    case OurIdentity::kLoader:
      return "loader";
    case OurIdentity::kUpdateModeA:
      return "update mode A";
    case OurIdentity::kUpdateModeB:
      return "update mode B";
    case OurIdentity::kNone:
      break;
  }
  return "";
}

}  // namespace torv
