// Which of our identities a USB vendor/product pair is: the engine drives a device under any of
// these (the connect's fallback list), and nothing else.
#pragma once
#include <cstdint>

namespace torv {

enum class OurIdentity { kNone, kNormalFirmware, kLoader, kUpdateModeA, kUpdateModeB };

OurIdentity IdentifyDevice(std::uint16_t vendorId, std::uint16_t productId);
// "normal firmware", "loader", "update mode A", "update mode B"; "" for kNone.
const char* IdentityName(OurIdentity identity);

}  // namespace torv
