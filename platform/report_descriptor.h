// HID report-descriptor parsing: just enough to learn how long the device's input, output and
// feature reports are and whether it uses numbered reports. The bytes come from the device, so the
// parser trusts nothing: every item is bounds-checked, every count and depth is capped, and it
// neither allocates nor throws.
#pragma once
#include <cstddef>
#include <cstdint>

namespace torv {

enum class DescriptorStatus : std::uint8_t {
  kOk,
  kEmpty,                 // no bytes at all
  kTruncated,             // an item (short or long) runs past the end
  kBadReportId,           // Report ID 0, or a value above 255
  kReportTooLong,         // Report Size or Count out of bounds, or a report over kMaxReportDataBytes
  kTooDeep,               // Collections nested deeper than kMaxCollectionDepth
  kUnbalancedCollection,  // End Collection without Collection, or a Collection still open at the end
  kPushOverflow,          // more than kMaxGlobalStackDepth nested Push items
  kPopUnderflow,          // Pop without Push
  kUnnumberedDataItem,    // an Input/Output/Feature item without report ID while others have one
};

// Lengths count the report-ID byte: the longest report's data bytes + 1 (for numbered reports the
// longest over all report IDs). A length is 0 when the descriptor has no report of that kind.
struct ReportDescriptorInfo {
  std::uint16_t inputLength = 0;
  std::uint16_t outputLength = 0;
  std::uint16_t featureLength = 0;
  bool numbered = false;  // any Report ID item
};

inline constexpr std::size_t kMaxCollectionDepth = 32;
// The kernel itself allows 4; a little headroom costs nothing.
inline constexpr std::size_t kMaxGlobalStackDepth = 8;
// The kernel refuses wider fields; so do we.
inline constexpr std::uint32_t kMaxReportSizeBits = 256;
// Largest data part of one report, so that data + report-ID byte still fits in 16 bits.
inline constexpr std::uint32_t kMaxReportDataBytes = 0xFFFFU - 1U;

// Parses `size` bytes at `data` (null allowed when size is 0). On kOk, `info` holds the result; on
// any other status it is zeroed. Reads nothing outside [data, data + size).
DescriptorStatus ParseReportDescriptor(const std::uint8_t* data, std::size_t size,
                                       ReportDescriptorInfo& info) noexcept;

// Short fixed name of a status, for logs and test output.
const char* DescriptorStatusName(DescriptorStatus status) noexcept;

}  // namespace torv
