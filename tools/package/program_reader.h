// What a built program carries for a package: its image and the product identity it was built
// for (the program record, image/program_record.h), and the customer identifier it expects, which a
// customized copy has in its customer-id slot.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "package/product_identity.h"

namespace torv::package_tool {

struct ProgramContents {
  std::vector<std::uint8_t> image;    // EMBEDDED_IMAGE_SIZE bytes
  package::ProductIdentity identity;  // customerId: the one the program expects
  bool customizedCustomerId = false;  // the expectation comes from a patched slot
};

// Reads an ELF program file held in memory. False with the reason in `error`: not an ELF program,
// no program record or more than one in its loaded segments, a record of an unknown layout, or a
// customer-id slot that cannot be found once.
bool ReadProgramContents(std::span<const std::uint8_t> file, ProgramContents& contents, std::string& error);

}  // namespace torv::package_tool
