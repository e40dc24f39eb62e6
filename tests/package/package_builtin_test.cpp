// The package a program carries: the build's identity and its embedded image, the same values a
// package made from the program file with torv-package holds.
#include <gtest/gtest.h>

#include "package/builtin_package.h"
#include "tests/package/package_fixture.h"
#include "torv/identifiers.h"

namespace torv::package {
namespace {

TEST(BuiltInPackage, IsTheBuildsIdentityAndEmbeddedImage) {
  Package package;
  std::string error;
  ASSERT_TRUE(BuiltInPackage("1.8.0", package, error)) << error;
  EXPECT_EQ(package.manifest.name, "built-in");
  EXPECT_EQ(package.manifest.version, "1.8.0");
  const std::vector<std::uint8_t> embedded = test::ReadBytes(TORV_EMBEDDED_INPUT_PATH);
  const ProductIdentity expected{{PRODUCT_VID, PRODUCT_PID},
                                 {CHIP_VID, LOADER_PID},
                                 {CHIP_VID, UPDATE_PID_A},
                                 {CHIP_VID, UPDATE_PID_B},
                                 EXPECTED_CHIP_ID,
                                 EXPECTED_CHIP_REV,
                                 ImageCustomerId(embedded).value_or(0),
                                 MemoryKind::kMtp};
  EXPECT_EQ(package.manifest.product, expected);
  EXPECT_EQ(package.image, embedded);
  EXPECT_EQ(package.manifest.imageSha256, Sha256(package.image));
  EXPECT_FALSE(package.isSigned);
}

}  // namespace
}  // namespace torv::package
