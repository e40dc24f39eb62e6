// Layout of the device image and the operations on a working copy of it: preparing the copy,
// the firmware-tag scan, the bounded pattern search and the evaluation-board descriptor patch.
// They work on buffers passed in; the update context owns the working copy.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/status.h"

namespace torv {

// The part of the embedded data that goes to the device.
inline constexpr std::size_t IMAGE_SIZE = 20480;
// Device image plus 32 look-ahead bytes that only the tag scan reads.
inline constexpr std::size_t WORKING_IMAGE_SIZE = 20512;
inline constexpr std::size_t EMBEDDED_IMAGE_SIZE = 32768;
// Bytes 0..7 are written last and verified on their own; the body is bytes 8..20479.
inline constexpr std::size_t HEADER_SIZE = 8;
inline constexpr std::size_t BODY_SIZE = IMAGE_SIZE - HEADER_SIZE;

inline constexpr std::array<std::uint8_t, 5> MARKER_BYTES = {0x57, 0x54, 0x43, 0x08, 0x4F};

inline constexpr std::size_t TAG_LENGTH = 8;
inline constexpr std::string_view FW_INFO_TAG = "QVFwLTag";
inline constexpr std::string_view CUSTOMER_ID_TAG = "QVCIdTag";
inline constexpr std::string_view HS_DESCRIPTOR_TAG = "QVHsDTag";
inline constexpr std::string_view FS_DESCRIPTOR_TAG = "QVFsDTag";

// Offset of the customer identifier (16 bits, little-endian) from the first byte of FW_INFO_TAG:
// the eighth word of the information block, which starts with 6 other bytes.
inline constexpr std::size_t CUSTOMER_ID_OFFSET = 28;

// Field offsets inside a standard USB device descriptor.
inline constexpr std::size_t DESCRIPTOR_ID_VENDOR = 8;
inline constexpr std::size_t DESCRIPTOR_ID_PRODUCT = 10;
inline constexpr std::size_t DESCRIPTOR_BCD_DEVICE = 12;
inline constexpr std::uint16_t EVB_BCD_DEVICE = 0x0001;
inline constexpr std::uint16_t EVB_HS_PRODUCT_ID = 0x0001;
inline constexpr std::uint16_t EVB_FS_PRODUCT_ID = 0x0002;

using WorkingImage = std::array<std::uint8_t, WORKING_IMAGE_SIZE>;

// Copies the first WORKING_IMAGE_SIZE bytes of `source` into `image` and forces the marker bytes.
void PrepareImage(WorkingImage& image, std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE> source);

// Looks for the first FW_INFO_TAG starting at 0..IMAGE_SIZE-1. Its block may reach into the
// look-ahead bytes. Sets fwTagFound; sets imageCustomerId only when the tag is found.
// Always returns S_OK.
HRESULT ScanTags(const WorkingImage& image, bool& fwTagFound, std::uint16_t& imageCustomerId);

// Finds the first occurrence of `pattern` (length bytes) lying wholly inside bytes
// 0..IMAGE_SIZE-1 of `buffer`, which must hold at least IMAGE_SIZE bytes.
// Returns E_FAIL when pattern or position is null; otherwise *position is set to 0 first.
// Length 0 gives S_OK with position 0; a length above IMAGE_SIZE, a null buffer or no match
// gives E_FAIL with position 0.
HRESULT FindPattern(const std::uint8_t* pattern, std::size_t length, const std::uint8_t* buffer,
                    std::uint32_t* position);

// Rewrites idVendor (CHIP_VID), idProduct (productId) and bcdDevice (EVB_BCD_DEVICE) of the USB
// device descriptor that follows the first `tag` (TAG_LENGTH characters, no terminator needed)
// in `image`, a WORKING_IMAGE_SIZE buffer. E_FAIL, with nothing changed, when image or tag is
// null or the tag is not found by FindPattern.
HRESULT PatchEvbDescriptor(std::uint8_t* image, const char* tag, std::uint16_t productId);

// True when the tag scan found the firmware tag and the customer identifier matches exactly.
bool ImageMatchesCustomer(bool fwTagFound, std::uint16_t imageCustomerId,
                          std::uint16_t expectedCustomerId);

}  // namespace torv
