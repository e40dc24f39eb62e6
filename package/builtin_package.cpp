/*
 * Builds a package in memory from the image and program record embedded in the program. The record
 * supplies the product identity, the image then overrides its customer identifier, and only this
 * combined identity is checked. Size and hash are taken from the copied image, and the caller's
 * package is replaced only at the end, so a failure leaves it unchanged.
 */
#include "package/builtin_package.h"

#include "image/embedded_image.h"
#include "image/program_record.h"

namespace torv::package {

namespace {

ProductIdentity RecordIdentity() {
  ProgramRecordIdentity id{};
  const auto& block = EmbeddedProgramRecord().identity;
  ReadProgramRecordIdentity(block, id);
  ProductIdentity identity;
  identity.normalFirmware = {id.productVid, id.productPid};
  identity.loader = {id.chipVid, id.loaderPid};
  identity.updateModeA = {id.chipVid, id.updatePidA};
  identity.updateModeB = {id.chipVid, id.updatePidB};
  identity.chipId = id.chipId;
  identity.chipRevision = id.chipRev;
  identity.customerId = id.customerId;
  // Every value other than PROGRAM_MEMORY_I2C becomes kMtp.
  identity.memory = id.memory == PROGRAM_MEMORY_I2C ? MemoryKind::kI2c : MemoryKind::kMtp;
  return identity;
}

}  // namespace

bool BuiltInPackage(std::string_view programVersion, Package& package, std::string& error) {
  const auto image = EmbeddedImage();
  Package built;
  built.manifest.name = "built-in";
  built.manifest.version = std::string(programVersion);
  built.manifest.product = RecordIdentity();
  const auto customerId = ImageCustomerId(image);
  if (!customerId) {
    error = "the built-in image has no firmware tag, so it carries no customer identifier";
    return false;
  }
  // Must precede IdentityFault, which would otherwise judge the record's value instead of the
  // image's.
  built.manifest.product.customerId = *customerId;
  if (std::string fault = IdentityFault(built.manifest.product); !fault.empty()) {
    error = "the build's identity: " + fault;
    return false;
  }
  built.image.assign(image.begin(), image.end());
  built.manifest.imageSize = built.image.size();
  built.manifest.imageSha256 = Sha256(built.image);
  built.fileSha256 = built.manifest.imageSha256;
  package = std::move(built);
  return true;
}

}  // namespace torv::package
