#include "platform/report_descriptor.h"

#include <array>

namespace torv {
namespace {

constexpr std::uint8_t kLongItemPrefix = 0xFE;
constexpr std::uint64_t kMaxReportBits = std::uint64_t{kMaxReportDataBytes} * 8U;

// Item types (bits 2-3 of the prefix) and the tags (bits 4-7) we act on.
constexpr unsigned kTypeMain = 0;
constexpr unsigned kTypeGlobal = 1;

constexpr unsigned kMainInput = 0x8;
constexpr unsigned kMainOutput = 0x9;
constexpr unsigned kMainCollection = 0xA;
constexpr unsigned kMainFeature = 0xB;
constexpr unsigned kMainEndCollection = 0xC;

constexpr unsigned kGlobalReportSize = 0x7;
constexpr unsigned kGlobalReportId = 0x8;
constexpr unsigned kGlobalReportCount = 0x9;
constexpr unsigned kGlobalPush = 0xA;
constexpr unsigned kGlobalPop = 0xB;

enum ReportKind : std::size_t { kInput = 0, kOutput = 1, kFeature = 2, kKinds = 3 };

// The part of the global item state that decides report lengths; Push and Pop save and restore it.
struct Globals {
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint8_t reportId = 0;
};

// Short item data is little-endian, 0, 1, 2 or 4 bytes. Size fields are unsigned.
std::uint32_t UnsignedData(const std::uint8_t* p, std::size_t n) {
  std::uint32_t value = 0;
  for (std::size_t i = n; i > 0; --i) {
    value = (value << 8U) | p[i - 1];
  }
  return value;
}

// Data bytes + the report-ID byte; 0 when there is no report of that kind. Bounded by
// kMaxReportDataBytes during the parse, so +1 still fits.
std::uint16_t LengthWithId(std::uint32_t longestBits) {
  const std::uint32_t bytes = (longestBits + 7U) / 8U;
  return bytes == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(bytes + 1U);
}

DescriptorStatus Parse(const std::uint8_t* data, std::size_t size, ReportDescriptorInfo& info) {
  if (data == nullptr || size == 0) return DescriptorStatus::kEmpty;

  // Bits per report ID and kind; ID 0 holds the reports of a device without report IDs. A row is
  // zeroed when its ID is first used, which spares clearing all 3 KiB on every parse.
  std::array<std::array<std::uint32_t, kKinds>, 256> bits;
  std::array<std::uint64_t, 4> idUsed{};
  // Reports only grow, so the longest so far is the longest at the end.
  std::array<std::uint32_t, kKinds> longestBits{};
  std::array<Globals, kMaxGlobalStackDepth> stack{};
  std::size_t stackDepth = 0;
  std::size_t collectionDepth = 0;
  Globals globals;
  bool numbered = false;
  bool unnumberedData = false;

  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t prefix = data[pos];
    const std::size_t left = size - pos - 1;  // bytes after the prefix
    if (prefix == kLongItemPrefix) {
      // Long items carry nothing we need: data size byte, tag byte, then the data.
      if (left < 2) return DescriptorStatus::kTruncated;
      const std::size_t dataSize = data[pos + 1];
      if (left - 2 < dataSize) return DescriptorStatus::kTruncated;
      pos += 3 + dataSize;
      continue;
    }
    const unsigned sizeCode = prefix & 0x3U;
    const std::size_t dataSize = sizeCode == 3 ? 4 : sizeCode;
    if (left < dataSize) return DescriptorStatus::kTruncated;
    const std::uint32_t value = UnsignedData(data + pos + 1, dataSize);
    pos += 1 + dataSize;

    const unsigned type = (prefix >> 2U) & 0x3U;
    const unsigned tag = prefix >> 4U;
    if (type == kTypeMain) {
      ReportKind kind = kKinds;
      switch (tag) {
        case kMainInput:
          kind = kInput;
          break;
        case kMainOutput:
          kind = kOutput;
          break;
        case kMainFeature:
          kind = kFeature;
          break;
        case kMainCollection:
          if (collectionDepth == kMaxCollectionDepth) return DescriptorStatus::kTooDeep;
          ++collectionDepth;
          break;
        case kMainEndCollection:
          if (collectionDepth == 0) return DescriptorStatus::kUnbalancedCollection;
          --collectionDepth;
          break;
        default:
          break;  // reserved tags: ignored, as the kernel does
      }
      if (kind != kKinds) {
        // Both factors are capped when set, so the product cannot overflow 64 bits.
        const std::uint64_t itemBits = std::uint64_t{globals.reportSize} * globals.reportCount;
        const unsigned id = globals.reportId;
        const std::uint64_t idBit = std::uint64_t{1} << (id % 64U);
        if ((idUsed[id / 64U] & idBit) == 0) {
          idUsed[id / 64U] |= idBit;
          bits[id] = {};
        }
        std::uint32_t& reportBits = bits[id][kind];
        if (itemBits > kMaxReportBits - reportBits) return DescriptorStatus::kReportTooLong;
        reportBits += static_cast<std::uint32_t>(itemBits);
        if (reportBits > longestBits[kind]) longestBits[kind] = reportBits;
        if (globals.reportId == 0) unnumberedData = true;
      }
    } else if (type == kTypeGlobal) {
      switch (tag) {
        case kGlobalReportSize:
          if (value > kMaxReportSizeBits) return DescriptorStatus::kReportTooLong;
          globals.reportSize = value;
          break;
        case kGlobalReportCount:
          if (value > kMaxReportBits) return DescriptorStatus::kReportTooLong;
          globals.reportCount = value;
          break;
        case kGlobalReportId:
          if (value == 0 || value > 0xFFU) return DescriptorStatus::kBadReportId;
          globals.reportId = static_cast<std::uint8_t>(value);
          numbered = true;
          break;
        case kGlobalPush:
          if (stackDepth == kMaxGlobalStackDepth) return DescriptorStatus::kPushOverflow;
          stack[stackDepth++] = globals;
          break;
        case kGlobalPop:
          if (stackDepth == 0) return DescriptorStatus::kPopUnderflow;
          globals = stack[--stackDepth];
          break;
        default:
          break;  // usage page, logical/physical ranges, units: not needed for lengths
      }
    }
    // Local items and reserved short items do not change report lengths.
  }

  if (collectionDepth != 0) return DescriptorStatus::kUnbalancedCollection;
  // With report IDs every report starts with its ID; a data item outside any ID has no report to
  // belong to.
  if (numbered && unnumberedData) return DescriptorStatus::kUnnumberedDataItem;

  info.inputLength = LengthWithId(longestBits[kInput]);
  info.outputLength = LengthWithId(longestBits[kOutput]);
  info.featureLength = LengthWithId(longestBits[kFeature]);
  info.numbered = numbered;
  return DescriptorStatus::kOk;
}

}  // namespace

DescriptorStatus ParseReportDescriptor(const std::uint8_t* data, std::size_t size,
                                       ReportDescriptorInfo& info) noexcept {
  info = ReportDescriptorInfo{};
  const DescriptorStatus status = Parse(data, size, info);
  if (status != DescriptorStatus::kOk) info = ReportDescriptorInfo{};
  return status;
}

const char* DescriptorStatusName(DescriptorStatus status) noexcept {
  switch (status) {
    case DescriptorStatus::kOk:
      return "ok";
    case DescriptorStatus::kEmpty:
      return "empty";
    case DescriptorStatus::kTruncated:
      return "truncated";
    case DescriptorStatus::kBadReportId:
      return "bad report ID";
    case DescriptorStatus::kReportTooLong:
      return "report too long";
    case DescriptorStatus::kTooDeep:
      return "collections too deep";
    case DescriptorStatus::kUnbalancedCollection:
      return "unbalanced collection";
    case DescriptorStatus::kPushOverflow:
      return "push overflow";
    case DescriptorStatus::kPopUnderflow:
      return "pop underflow";
    case DescriptorStatus::kUnnumberedDataItem:
      return "data item without report ID";
  }
  return "unknown";
}

}  // namespace torv
