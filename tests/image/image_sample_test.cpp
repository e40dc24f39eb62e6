// The generated sample image and the bytes built into the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>  // mkdtemp
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/embedded_image.h"
#include "image/image_tags.h"
#include "torv/identifiers.h"

namespace torv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, not an error, so tests assert the size
// before they index.
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Low byte first: bytes 34 12 read as 0x1234. Nothing checks the range, so at + 1 must lie inside
// b.
std::uint16_t Le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8U);
}
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  // Le16 promotes to int, so the cast comes before the shift to keep a high half of 0x8000 or more
  // unsigned.
  return Le16(b, at) | static_cast<std::uint32_t>(Le16(b, at + 2)) << 16U;
}

std::vector<std::size_t> Occurrences(const Bytes& b, std::string_view tag) {
  std::vector<std::size_t> found;
  // Adding on the left avoids the wrap that b.size() - tag.size() would have on data shorter than
  // the tag.
  for (std::size_t i = 0; i + tag.size() <= b.size(); ++i) {
    if (std::memcmp(&b[i], tag.data(), tag.size()) == 0) {
      found.push_back(i);
    }
  }
  return found;
}

// Runs the generator; returns its exit status.
int Generate(const std::filesystem::path& out, const std::string& args) {
  const std::string command =
      std::string("'") + TORV_GEN_SAMPLE_IMAGE + "' '" + out.string() + "' " + args + " 2>/dev/null";
  // On POSIX this is a wait status, not the bare exit code, so callers compare it with 0 only.
  return std::system(command.c_str());
}

class SampleImageTest : public ::testing::Test {
 protected:
  Bytes sample_ = ReadFile(TORV_SAMPLE_IMAGE_PATH);
};

// Offsets of each tag's first byte; if the generator moves a block, these must move with it.
constexpr std::size_t FW = 13489, CID = 13521, HS = 13545, FS = 14161;

TEST_F(SampleImageTest, MarkersAndEachTagOnceAtItsPlace) {
  ASSERT_EQ(sample_.size(), EMBEDDED_IMAGE_SIZE);
  EXPECT_TRUE(std::equal(MARKER_BYTES.begin(), MARKER_BYTES.end(), sample_.begin()));
  EXPECT_EQ(Occurrences(sample_, FW_INFO_TAG), std::vector<std::size_t>{FW});
  EXPECT_EQ(Occurrences(sample_, CUSTOMER_ID_TAG), std::vector<std::size_t>{CID});
  EXPECT_EQ(Occurrences(sample_, HS_DESCRIPTOR_TAG), std::vector<std::size_t>{HS});
  EXPECT_EQ(Occurrences(sample_, FS_DESCRIPTOR_TAG), std::vector<std::size_t>{FS});
}

TEST_F(SampleImageTest, VectorTableLooksLikeCortexM) {
  ASSERT_EQ(sample_.size(), EMBEDDED_IMAGE_SIZE);
  // Bytes 5..7 end up in the header; all zeros there would hide a header that was never written.
  EXPECT_FALSE(sample_[5] == 0 && sample_[6] == 0 && sample_[7] == 0);
  const std::uint32_t sp = Le32(sample_, 5);
  // The first table word is the initial stack pointer, which must lie in 0x20000000 to 0x2000FFFF.
  EXPECT_EQ(sp & 0xFFFF0000U, 0x20000000U) << std::hex << sp;
  EXPECT_EQ(sp % 8, 0U);
  for (std::size_t entry = 1; entry < 16; ++entry) {
    const std::uint32_t handler = Le32(sample_, 5 + 4 * entry);
    // Bit 0 marks Thumb code, the only kind a Cortex-M runs; it is cleared below to get the byte
    // offset.
    EXPECT_EQ(handler & 1U, 1U) << "entry " << entry;
    const std::uint32_t code = handler & ~1U;
    // The 16 words start at byte 5, so code can begin at 5 + 64 = 69 at the earliest.
    EXPECT_GE(code, 5U + 16 * 4) << "entry " << entry;
    EXPECT_LT(code, FW) << "entry " << entry;  // in the code before the tag blocks
    EXPECT_TRUE(Le16(sample_, code) == 0xE7FE || Le16(sample_, code + 2) == 0xE7FE)
        << "entry " << entry << " does not point at a handler";
  }
}

TEST_F(SampleImageTest, BlocksCarryTheConfiguredIdentifiers) {
  ASSERT_EQ(sample_.size(), EMBEDDED_IMAGE_SIZE);
  EXPECT_EQ(Le16(sample_, FW + CUSTOMER_ID_OFFSET), DEFAULT_CUSTOMER_ID);
  // Both tags are followed by a USB device descriptor: length 18, type 1, USB version 2.00.
  for (std::size_t tag : {HS, FS}) {
    const std::size_t d = tag + TAG_LENGTH;
    EXPECT_EQ(sample_[d], 18);
    EXPECT_EQ(sample_[d + 1], 1);
    EXPECT_EQ(Le16(sample_, d + 2), 0x0200);
    EXPECT_EQ(Le16(sample_, d + DESCRIPTOR_ID_VENDOR), PRODUCT_VID);
    EXPECT_EQ(Le16(sample_, d + DESCRIPTOR_ID_PRODUCT), PRODUCT_PID);
    EXPECT_EQ(sample_[d + 17], 1) << "bNumConfigurations";
  }
}

TEST_F(SampleImageTest, NoRunOfSixteenEqualBytes) {
  ASSERT_EQ(sample_.size(), EMBEDDED_IMAGE_SIZE);
  std::size_t run = 1;
  for (std::size_t i = 1; i < sample_.size(); ++i) {
    // Counts equal bytes ending at i: fifteen in a row pass, the sixteenth fails.
    run = sample_[i] == sample_[i - 1] ? run + 1 : 1;
    ASSERT_LT(run, 16U) << "ending at byte " << i;
  }
}

TEST_F(SampleImageTest, ScanOfPreparedSampleMatchesDefaultCustomer) {
  ASSERT_EQ(sample_.size(), EMBEDDED_IMAGE_SIZE);
  WorkingImage image{};
  // A fixed-extent span built from another size is undefined behaviour, so the size assertion must
  // come first.
  PrepareImage(image, std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE>(sample_.data(), sample_.size()));
  bool found = false;
  std::uint16_t customerId = 0;
  ScanTags(image, found, customerId);
  EXPECT_TRUE(ImageMatchesCustomer(found, customerId, DEFAULT_CUSTOMER_ID));
  EXPECT_EQ(PatchEvbDescriptor(image.data(), HS_DESCRIPTOR_TAG.data(), EVB_HS_PRODUCT_ID), S_OK);
  EXPECT_EQ(PatchEvbDescriptor(image.data(), FS_DESCRIPTOR_TAG.data(), EVB_FS_PRODUCT_ID), S_OK);
  EXPECT_EQ(Le16(Bytes(image.begin(), image.end()), FS + TAG_LENGTH + DESCRIPTOR_ID_PRODUCT),
            EVB_FS_PRODUCT_ID);
}

TEST(SampleGeneratorTest, ArgumentsReachTheImageAndOutputIsReproducible) {
  std::string pattern = (std::filesystem::temp_directory_path() / "torv_gen_sample_XXXXXX").string();
  // mkdtemp writes the unique suffix into pattern itself, so dir is taken from it only afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;

  ASSERT_EQ(Generate(dir / "a.bin", "0xABCD 0x1234 43981"), 0);
  const Bytes a = ReadFile(dir / "a.bin");
  ASSERT_EQ(a.size(), EMBEDDED_IMAGE_SIZE);
  EXPECT_EQ(Le16(a, FW + CUSTOMER_ID_OFFSET), 0xABCD);
  EXPECT_EQ(Le16(a, HS + TAG_LENGTH + DESCRIPTOR_ID_VENDOR), 0xABCD);
  EXPECT_EQ(Le16(a, FS + TAG_LENGTH + DESCRIPTOR_ID_PRODUCT), 0x1234);

  // 0xabcd equals the decimal 43981 used above, so the files must match byte for byte.
  ASSERT_EQ(Generate(dir / "b.bin", "0xABCD 0x1234 0xabcd"), 0);
  EXPECT_EQ(ReadFile(dir / "b.bin"), a);

  // 0x10000 is one past the 16-bit range; the next two runs pass a non-number and too few
  // arguments.
  EXPECT_NE(Generate(dir / "c.bin", "0x10000 0x1234 0x0001"), 0);
  EXPECT_NE(Generate(dir / "c.bin", "0x1209 nope 0x0001"), 0);
  EXPECT_NE(Generate(dir / "c.bin", "0x1209 0x0006"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "c.bin"));
  std::filesystem::remove_all(dir);
}

TEST(EmbeddedImageTest, HoldsTheConfiguredFileAndPreparesFromIt) {
  const Bytes file = ReadFile(TORV_EMBEDDED_INPUT_PATH);
  ASSERT_EQ(file.size(), EMBEDDED_IMAGE_SIZE) << TORV_EMBEDDED_INPUT_PATH;
  const auto embedded = EmbeddedImage();
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), file.begin()));

  WorkingImage image{};
  // With this fill, a byte that PrepareImage leaves unwritten differs from the file unless the
  // file holds 0xFF there.
  image.fill(0xFF);
  PrepareImage(image);
  EXPECT_TRUE(std::equal(MARKER_BYTES.begin(), MARKER_BYTES.end(), image.begin()));
  EXPECT_TRUE(std::equal(image.begin() + 5, image.end(), file.begin() + 5));
}

}  // namespace
}  // namespace torv
