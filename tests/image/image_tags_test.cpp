// Image operations on buffers built here: preparation, tag scan, pattern search, descriptor patch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/image_tags.h"
#include "torv/identifiers.h"

namespace torv {
namespace {

using Embedded = std::array<std::uint8_t, EMBEDDED_IMAGE_SIZE>;

// Bytes that never form a tag and differ from their neighbours, so a stray write shows up.
template <std::size_t N>
void FillNoise(std::array<std::uint8_t, N>& buffer, std::uint32_t seed) {
  // The generator runs in 32-bit unsigned arithmetic, where overflow wraps by definition, so one
  // seed gives the same bytes in every run.
  for (auto& byte : buffer) {
    seed = seed * 1664525U + 1013904223U;
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    byte = static_cast<std::uint8_t>(seed >> 24U);
  }
}

// Copies the characters without a terminator and without a bounds check, so the caller must leave
// text.size() bytes free at the target.
void PutText(std::uint8_t* at, std::string_view text) { std::memcpy(at, text.data(), text.size()); }

// Plants the tag and, CUSTOMER_ID_OFFSET bytes after its start, the id with its low byte first:
// 0x1234 is stored as 0x34, 0x12. The indexing is unchecked, so both id bytes must still lie
// inside the working image.
void PutFwTag(WorkingImage& image, std::size_t at, std::uint16_t customerId) {
  PutText(&image[at], FW_INFO_TAG);
  image[at + CUSTOMER_ID_OFFSET] = static_cast<std::uint8_t>(customerId & 0xFFU);
  image[at + CUSTOMER_ID_OFFSET + 1] = static_cast<std::uint8_t>(customerId >> 8U);
}

// Reads low byte first, the reverse of PutFwTag: 0x34, 0x12 gives 0x1234. The shift binds tighter
// than the OR, so no parentheses are needed.
std::uint16_t Le16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8U); }

// GoogleTest builds a new fixture for each test, so a tag planted by one test cannot be found by
// another, and each starts from the same noise.
class ImageTagsTest : public ::testing::Test {
 protected:
  void SetUp() override { FillNoise(image_, 12345U); }
  WorkingImage image_{};
};

TEST(PrepareImageTest, CopiesLookAheadAndForcesOnlyTheMarkerBytes) {
  Embedded source{};
  FillNoise(source, 99U);
  source[0] = 0x00;  // markers that differ from the forced values, byte by byte
  source[1] = 0xFF;
  source[2] = 0x43 ^ 0x01;
  source[3] = 0x80;
  source[4] = 0x4E;
  WorkingImage image{};
  image.fill(0xA5);  // a previous, patched copy must not survive

  PrepareImage(image, source);

  // Together the two checks cover the image from its first byte to the end of the look-ahead. The
  // second takes its length from the image, so the source must be at least as long.
  EXPECT_TRUE(std::equal(MARKER_BYTES.begin(), MARKER_BYTES.end(), image.begin()));
  EXPECT_TRUE(std::equal(image.begin() + 5, image.end(), source.begin() + 5));
}

struct ScanCase {
  const char* name;
  std::vector<std::pair<std::size_t, std::uint16_t>> tags;  // position, customer id
  bool found;
  std::uint16_t customerId;  // expected; 0x7777 is the value left in place
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScanCase; otherwise a failure prints the raw bytes of the case.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanTagsTest : public ImageTagsTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTagsTest, FindsFirstTagStartingInsideTheImage) {
  // Tags are planted in the order listed. TwoTagsFirstWins lists 9000 before 300, so its expected
  // 0x00C5 shows that the lowest position wins, not the tag written first.
  for (const auto& [position, id] : GetParam().tags) {
    PutFwTag(image_, position, id);
  }
  bool found = !GetParam().found;  // the scan must clear a stale result
  std::uint16_t customerId = 0x7777;

  EXPECT_EQ(ScanTags(image_, found, customerId), S_OK);
  EXPECT_EQ(found, GetParam().found);
  EXPECT_EQ(customerId, GetParam().customerId);
}

// The cases fix the range of start positions: a tag at IMAGE_SIZE - 1 counts although its id lies
// in the look-ahead, while one at IMAGE_SIZE does not. The last argument turns names into test
// names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTagsTest,
    ::testing::Values(ScanCase{"NoTag", {}, false, 0x7777},
                      ScanCase{"AtStart", {{0, 0x1234}}, true, 0x1234},
                      ScanCase{"TwoTagsFirstWins", {{9000, 0xBEEF}, {300, 0x00C5}}, true, 0x00C5},
                      // its block reaches bytes 20507 and 20508 of the look-ahead
                      ScanCase{"LastStartReadsLookAhead", {{IMAGE_SIZE - 1, 0xC0DE}}, true, 0xC0DE},
                      ScanCase{"OnlyInLookAhead", {{IMAGE_SIZE, 0x0001}}, false, 0x7777}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ImageTagsTest, ScanIgnoresOtherTagsAndNearMisses) {
  PutText(&image_[100], "QVFwLTaG");
  PutText(&image_[200], CUSTOMER_ID_TAG);
  PutText(&image_[300], HS_DESCRIPTOR_TAG);
  // Starts as true so that a scan which leaves the flag alone fails the test. Finding nothing is
  // still S_OK; only the flag tells the difference.
  bool found = true;
  std::uint16_t customerId = 0;
  EXPECT_EQ(ScanTags(image_, found, customerId), S_OK);
  EXPECT_FALSE(found);
}

TEST_F(ImageTagsTest, FindPatternOnlyMatchesWhollyInsideTheImage) {
  const std::uint8_t pattern[] = {'Q', 'V', 'H', 's', 'D', 'T', 'a', 'g'};
  std::uint32_t position = 77;

  PutText(&image_[IMAGE_SIZE - 7], HS_DESCRIPTOR_TAG);  // would end at 20481
  EXPECT_EQ(FindPattern(pattern, 8, image_.data(), &position), E_FAIL);
  EXPECT_EQ(position, 0U);

  // This overwrites all but the last byte of the tag planted one position later, so only the new
  // one can match.
  PutText(&image_[IMAGE_SIZE - 8], HS_DESCRIPTOR_TAG);  // ends exactly at 20480
  EXPECT_EQ(FindPattern(pattern, 8, image_.data(), &position), S_OK);
  EXPECT_EQ(position, IMAGE_SIZE - 8);

  // The tag at IMAGE_SIZE - 8 is still there, so three copies compete and the lowest position must
  // be returned.
  PutText(&image_[4000], HS_DESCRIPTOR_TAG);
  PutText(&image_[17], HS_DESCRIPTOR_TAG);
  EXPECT_EQ(FindPattern(pattern, 8, image_.data(), &position), S_OK);
  EXPECT_EQ(position, 17U);
}

TEST_F(ImageTagsTest, FindPatternLengthLimitsAndMissingArguments) {
  const std::uint8_t pattern[1] = {0};
  std::uint32_t position = 77;

  // An empty pattern matches at once at position 0. A pattern as long as the image can match only
  // there, and one byte more cannot fit, which fails and also sets the position to 0.
  EXPECT_EQ(FindPattern(pattern, 0, image_.data(), &position), S_OK);
  EXPECT_EQ(position, 0U);

  position = 77;
  EXPECT_EQ(FindPattern(image_.data(), IMAGE_SIZE, image_.data(), &position), S_OK);
  EXPECT_EQ(position, 0U);

  position = 77;
  EXPECT_EQ(FindPattern(image_.data(), IMAGE_SIZE + 1, image_.data(), &position), E_FAIL);
  EXPECT_EQ(position, 0U);

  position = 77;
  // A null argument is refused before the position is written, so 77 survives, unlike after a
  // search that finds nothing.
  EXPECT_EQ(FindPattern(nullptr, 0, image_.data(), &position), E_FAIL);
  EXPECT_EQ(position, 77U);
  EXPECT_EQ(FindPattern(pattern, 0, image_.data(), nullptr), E_FAIL);
  EXPECT_EQ(FindPattern(pattern, 1, nullptr, &position), E_FAIL);
}

TEST_F(ImageTagsTest, PatchRewritesOnlyTheThreeFieldsAfterTheTag) {
  constexpr std::size_t hs = 13545;
  PutText(&image_[hs], HS_DESCRIPTOR_TAG);  // no full-speed tag in this image
  // Taken after the tag is planted, so the comparison below also proves that the tag itself is
  // left alone.
  const WorkingImage before = image_;

  EXPECT_EQ(PatchEvbDescriptor(image_.data(), HS_DESCRIPTOR_TAG.data(), EVB_HS_PRODUCT_ID), S_OK);
  EXPECT_EQ(PatchEvbDescriptor(image_.data(), FS_DESCRIPTOR_TAG.data(), EVB_FS_PRODUCT_ID), E_FAIL);

  // Offsets 8, 10 and 12 are the vendor id, product id and device release of a USB device
  // descriptor. With the 8-byte tag at 13545 the patch may touch only bytes 13561 to 13566.
  const std::uint8_t* descriptor = &image_[hs + TAG_LENGTH];
  EXPECT_EQ(Le16(descriptor + 8), CHIP_VID);
  EXPECT_EQ(Le16(descriptor + 10), 0x0001);
  EXPECT_EQ(Le16(descriptor + 12), 0x0001);
  for (std::size_t i = 0; i < image_.size(); ++i) {
    if (i < hs + TAG_LENGTH + 8 || i >= hs + TAG_LENGTH + 14) {
      ASSERT_EQ(image_[i], before[i]) << "byte " << i;
    }
  }
}

TEST_F(ImageTagsTest, PatchOfTagAtTheEndWritesIntoLookAhead) {
  PutText(&image_[IMAGE_SIZE - 8], FS_DESCRIPTOR_TAG);
  EXPECT_EQ(PatchEvbDescriptor(image_.data(), FS_DESCRIPTOR_TAG.data(), 0xABCD), S_OK);
  // The tag ends exactly at IMAGE_SIZE, so the descriptor offsets 10 and 12 count from there.
  EXPECT_EQ(Le16(&image_[IMAGE_SIZE + 10]), 0xABCD);
  EXPECT_EQ(Le16(&image_[IMAGE_SIZE + 12]), EVB_BCD_DEVICE);
}

TEST_F(ImageTagsTest, PatchRefusesTagBeyondImageAndMissingArguments) {
  PutText(&image_[IMAGE_SIZE - 7], FS_DESCRIPTOR_TAG);
  // One comparison at the end serves all three refusals: none of them may have written a byte.
  const WorkingImage before = image_;
  EXPECT_EQ(PatchEvbDescriptor(image_.data(), FS_DESCRIPTOR_TAG.data(), 0x0002), E_FAIL);
  EXPECT_EQ(PatchEvbDescriptor(image_.data(), nullptr, 0x0002), E_FAIL);
  EXPECT_EQ(PatchEvbDescriptor(nullptr, FS_DESCRIPTOR_TAG.data(), 0x0002), E_FAIL);
  EXPECT_EQ(image_, before);
}

// The two wrong ids differ from 0x12C5 in one byte each, 0x13C5 in the high and 0x12C4 in the low,
// so comparing a single byte would let one of them through.
TEST(ImageMatchesCustomerTest, NeedsTagAndAllSixteenBits) {
  EXPECT_TRUE(ImageMatchesCustomer(true, 0x12C5, 0x12C5));
  EXPECT_FALSE(ImageMatchesCustomer(false, 0x12C5, 0x12C5));
  EXPECT_FALSE(ImageMatchesCustomer(true, 0x13C5, 0x12C5));
  EXPECT_FALSE(ImageMatchesCustomer(true, 0x12C4, 0x12C5));
}

}  // namespace
}  // namespace torv
