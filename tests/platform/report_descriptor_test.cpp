#include "platform/report_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace torv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Vendor page, one 64-byte input and one 64-byte output report, no report IDs.
const Bytes kVendor64 = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
    0x09, 0x01,        // Usage
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum 0
    0x26, 0xFF, 0x00,  //   Logical Maximum 255
    0x75, 0x08,        //   Report Size 8
    0x95, 0x40,        //   Report Count 64
    0x09, 0x01,        //   Usage
    0x81, 0x02,        //   Input
    0x09, 0x01,        //   Usage
    0x91, 0x02,        //   Output
    0xC0,              // End Collection
};

// The boot keyboard: modifiers, reserved byte, 6 key codes in; 5 LED bits + 3 padding out.
const Bytes kKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,                                      //
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,              //
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02,                                      // modifiers
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,                                      // reserved
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02,  // LEDs
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,                                      // LED padding
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65,                          //
    0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,                          // key codes
    0xC0,
};

// The boot mouse: 3 button bits + 5 padding bits (one byte only when rounded per report), X, Y.
const Bytes kMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,                          //
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01,  //
    0x81, 0x02,                                                                          // buttons
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01,                                                  // padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02,  //
    0x81, 0x06,                                                                          // X, Y
    0xC0, 0xC0,
};

// Numbered reports of different sizes; report 1's output is split over two items with other
// reports in between, and report 3 packs two 4-bit fields into one byte.
const Bytes kNumbered = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  //
    0x75, 0x08,                                // Report Size 8
    0x85, 0x01, 0x95, 0x08, 0x81, 0x02,        // ID 1: in 8
    0x85, 0x02, 0x95, 0x20, 0x81, 0x02,        // ID 2: in 32
    0x85, 0x01, 0x95, 0x10, 0x91, 0x02,        // ID 1: out 16
    0x85, 0x03, 0x75, 0x04, 0x95, 0x01,        // ID 3, 4 bits
    0x91, 0x02, 0x91, 0x02,                    // ID 3: out 4 + 4 bits = 1 byte
    0x85, 0x01, 0x75, 0x08, 0x95, 0x19,        // ID 1 again
    0x91, 0x02,                                // ID 1: out 16 + 25 = 41
    0x85, 0x04, 0x95, 0x07, 0xB1, 0x02,        // ID 4: feature 7
    0xC0,
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// `depth` nested collections around one 8-byte input report.
Bytes Nested(std::size_t depth) {
  Bytes bytes;
  for (std::size_t i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0xA1, 0x00});
  bytes.insert(bytes.end(), {0x75, 0x08, 0x95, 0x08, 0x81, 0x02});
  for (std::size_t i = 0; i < depth; ++i) bytes.push_back(0xC0);
  return bytes;
}

Bytes Pushes(std::size_t count) {
  Bytes bytes(count, 0xA4);
  bytes.insert(bytes.end(), {0x75, 0x08, 0x95, 0x02, 0x81, 0x02});
  bytes.insert(bytes.end(), count, 0xB4);
  return bytes;
}

struct Case {
  std::string name;
  Bytes bytes;
  DescriptorStatus status;
  std::uint16_t input = 0;
  std::uint16_t output = 0;
  std::uint16_t feature = 0;
  bool numbered = false;
};

const Case kCases[] = {
    {"Vendor64Unnumbered", kVendor64, DescriptorStatus::kOk, 65, 65, 0, false},
    {"NumberedLongestPlusOne", kNumbered, DescriptorStatus::kOk, 33, 42, 8, true},
    {"BootKeyboard", kKeyboard, DescriptorStatus::kOk, 9, 2, 0, false},
    {"BootMouseRoundsPerReport", kMouse, DescriptorStatus::kOk, 4, 0, 0, false},
    {"PartialByteRoundsUp", {0x85, 0x07, 0x75, 0x01, 0x95, 0x09, 0x81, 0x02}, DescriptorStatus::kOk, 3, 0, 0, true},
    {"CollectionWithoutReports", {0xA1, 0x01, 0xC0}, DescriptorStatus::kOk, 0, 0, 0, false},
    {"Empty", {}, DescriptorStatus::kEmpty},

    // Truncated items: short items of 1, 2 and 4 data bytes, and long items.
    {"TruncatedOneByteItem", {0xA1, 0x01, 0x75}, DescriptorStatus::kTruncated},
    {"TruncatedTwoByteItem", {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x26, 0xFF}, DescriptorStatus::kTruncated},
    {"TruncatedFourByteItem", {0x97, 0x01, 0x00, 0x00}, DescriptorStatus::kTruncated},
    {"TruncatedLongItemHeader", {0xA1, 0x01, 0xC0, 0xFE, 0x10}, DescriptorStatus::kTruncated},
    {"TruncatedLongItemData", {0xFE, 0x10, 0x00, 0x01, 0x02, 0x03}, DescriptorStatus::kTruncated},

    // Long items are skipped whole, even when their data looks like Input/Output items.
    {"LongItemSkipped",
     Concat({Bytes(kVendor64.begin(), kVendor64.begin() + 16), {0xFE, 0x04, 0x10, 0x81, 0x02, 0x91, 0x02},
             Bytes(kVendor64.begin() + 16, kVendor64.end())}),
     DescriptorStatus::kOk, 65, 65, 0, false},
    // Data of End Collection bytes: read as items, they would unbalance the descriptor.
    {"LongItemOfMaximumSize", Concat({{0xFE, 0xFF, 0x00}, Bytes(255, 0xC0), kVendor64}), DescriptorStatus::kOk, 65,
     65, 0, false},

    // Sizes and counts.
    {"ReportCountAbsurd", {0x75, 0x08, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}, DescriptorStatus::kReportTooLong},
    {"ReportSizeOverKernelLimit", {0x76, 0x01, 0x01, 0x95, 0x01, 0x81, 0x02}, DescriptorStatus::kReportTooLong},
    {"LargestReportFits", {0x75, 0x08, 0x96, 0xFE, 0xFF, 0x81, 0x02}, DescriptorStatus::kOk, 0xFFFF, 0, 0, false},
    {"OneByteOverLargest", {0x75, 0x08, 0x96, 0xFF, 0xFF, 0x81, 0x02}, DescriptorStatus::kReportTooLong},
    {"ItemsSumOver64KiB", {0x75, 0x08, 0x96, 0x40, 0x9C, 0x81, 0x02, 0x81, 0x02}, DescriptorStatus::kReportTooLong},
    {"WideFieldsTimesCountOver64KiB", {0x76, 0x00, 0x01, 0x96, 0x00, 0x08, 0x91, 0x02},
     DescriptorStatus::kReportTooLong},

    // Report IDs.
    {"ReportIdZero", {0x85, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, DescriptorStatus::kBadReportId},
    {"ReportIdOver255", {0x86, 0x00, 0x01}, DescriptorStatus::kBadReportId},
    {"DataItemBeforeFirstReportId",
     {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x85, 0x01, 0x81, 0x02},
     DescriptorStatus::kUnnumberedDataItem},

    // Collections.
    {"NestingAtLimit", Nested(kMaxCollectionDepth), DescriptorStatus::kOk, 9, 0, 0, false},
    {"NestingTooDeep", Nested(kMaxCollectionDepth + 1), DescriptorStatus::kTooDeep},
    {"EndCollectionWithoutCollection", {0x75, 0x08, 0xC0}, DescriptorStatus::kUnbalancedCollection},
    {"CollectionLeftOpen", {0xA1, 0x01, 0xA1, 0x00, 0xC0}, DescriptorStatus::kUnbalancedCollection},

    // Global item stack.
    {"PopWithoutPush", {0x75, 0x08, 0xB4}, DescriptorStatus::kPopUnderflow},
    {"PushAtLimit", Pushes(kMaxGlobalStackDepth), DescriptorStatus::kOk, 3, 0, 0, false},
    {"PushOverLimit", Pushes(kMaxGlobalStackDepth + 1), DescriptorStatus::kPushOverflow},
    // Pop brings back report ID, size and count: ID 2 gets 10 bytes, ID 1 three times 4.
    {"PopRestoresReportIdAndCount",
     {0x85, 0x01, 0x75, 0x08, 0x95, 0x04, 0xA4, 0x85, 0x02, 0x95, 0x0A, 0x81, 0x02, 0xB4, 0x81, 0x02, 0x81, 0x02,
      0x81, 0x02, 0x91, 0x02},
     DescriptorStatus::kOk, 13, 5, 0, true},
};

class ReportDescriptorTest : public testing::TestWithParam<Case> {};

TEST_P(ReportDescriptorTest, ParsesAsExpected) {
  const Case& c = GetParam();
  // An exact-size heap copy, so that a sanitizer build sees any read past the end.
  const Bytes bytes = c.bytes;
  ReportDescriptorInfo info;
  info.inputLength = info.outputLength = info.featureLength = 0xBEEF;
  info.numbered = true;
  const DescriptorStatus status = ParseReportDescriptor(bytes.data(), bytes.size(), info);
  ASSERT_EQ(status, c.status) << DescriptorStatusName(status) << ", expected " << DescriptorStatusName(c.status);
  // A failure leaves nothing half-filled behind.
  EXPECT_EQ(info.inputLength, c.input);
  EXPECT_EQ(info.outputLength, c.output);
  EXPECT_EQ(info.featureLength, c.feature);
  EXPECT_EQ(info.numbered, c.numbered);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ReportDescriptorTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// Cutting a well-formed descriptor anywhere must never read past the cut. Once the outer
// collection has begun the cut descriptor is an error (an item is cut, or the collection is left
// open); before that it is a valid descriptor without any report.
TEST(ReportDescriptorPrefixTest, EveryProperPrefixIsRejectedOrEmpty) {
  for (const Bytes* descriptor : {&kVendor64, &kKeyboard, &kMouse, &kNumbered}) {
    for (std::size_t length = 1; length < descriptor->size(); ++length) {
      const Bytes prefix(descriptor->begin(), descriptor->begin() + static_cast<std::ptrdiff_t>(length));
      ReportDescriptorInfo info;
      const DescriptorStatus status = ParseReportDescriptor(prefix.data(), prefix.size(), info);
      const bool noReports = info.inputLength == 0 && info.outputLength == 0 && info.featureLength == 0;
      EXPECT_TRUE(status == DescriptorStatus::kTruncated || status == DescriptorStatus::kUnbalancedCollection ||
                  (status == DescriptorStatus::kOk && noReports))
          << "length " << length << " of " << descriptor->size() << ": " << DescriptorStatusName(status);
    }
  }
}

TEST(ReportDescriptorPrefixTest, NullWithZeroSizeIsEmpty) {
  ReportDescriptorInfo info;
  EXPECT_EQ(ParseReportDescriptor(nullptr, 0, info), DescriptorStatus::kEmpty);
}

}  // namespace
}  // namespace torv
