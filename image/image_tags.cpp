#include "image/image_tags.h"

#include <algorithm>
#include <cstring>

#include "torv/identifiers.h"

namespace torv {

namespace {

void PutLe16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFFU);
  at[1] = static_cast<std::uint8_t>(value >> 8U);
}

// A tag FindPattern accepts starts at most at IMAGE_SIZE - TAG_LENGTH, so the three descriptor
// fields we write end inside the look-ahead at worst and never past the working copy. They may
// land in the look-ahead, which is never sent to the device; that is harmless.
static_assert(IMAGE_SIZE - TAG_LENGTH + TAG_LENGTH + DESCRIPTOR_BCD_DEVICE + 2 <= WORKING_IMAGE_SIZE);

// The scan may start a tag at IMAGE_SIZE - 1; its customer identifier must still be inside.
static_assert(IMAGE_SIZE - 1 + CUSTOMER_ID_OFFSET + 2 <= WORKING_IMAGE_SIZE);

}  // namespace

void PrepareImage(WorkingImage& image, std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE> source) {
  std::copy_n(source.begin(), image.size(), image.begin());
  std::copy(MARKER_BYTES.begin(), MARKER_BYTES.end(), image.begin());
}

HRESULT ScanTags(const WorkingImage& image, bool& fwTagFound, std::uint16_t& imageCustomerId) {
  fwTagFound = false;
  for (std::size_t i = 0; i < IMAGE_SIZE && !fwTagFound; ++i) {
    if (std::memcmp(&image[i], FW_INFO_TAG.data(), TAG_LENGTH) == 0) {
      fwTagFound = true;
      imageCustomerId = static_cast<std::uint16_t>(image[i + CUSTOMER_ID_OFFSET] +
                                                   256U * image[i + CUSTOMER_ID_OFFSET + 1]);
    }
  }
  return S_OK;
}

HRESULT FindPattern(const std::uint8_t* pattern, std::size_t length, const std::uint8_t* buffer,
                    std::uint32_t* position) {
  if (pattern == nullptr || position == nullptr) {
    return E_FAIL;
  }
  *position = 0;
  if (length == 0) {
    return S_OK;
  }
  if (length > IMAGE_SIZE || buffer == nullptr) {
    return E_FAIL;
  }
  for (std::size_t i = 0; i + length <= IMAGE_SIZE; ++i) {
    if (std::memcmp(buffer + i, pattern, length) == 0) {
      *position = static_cast<std::uint32_t>(i);
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT PatchEvbDescriptor(std::uint8_t* image, const char* tag, std::uint16_t productId) {
  if (image == nullptr) {
    return E_FAIL;
  }
  std::uint32_t found = 0;
  if (Failed(FindPattern(reinterpret_cast<const std::uint8_t*>(tag), TAG_LENGTH, image, &found))) {
    return E_FAIL;
  }
  std::uint8_t* descriptor = image + found + TAG_LENGTH;
  PutLe16(descriptor + DESCRIPTOR_ID_VENDOR, CHIP_VID);
  PutLe16(descriptor + DESCRIPTOR_ID_PRODUCT, productId);
  PutLe16(descriptor + DESCRIPTOR_BCD_DEVICE, EVB_BCD_DEVICE);
  return S_OK;
}

bool ImageMatchesCustomer(bool fwTagFound, std::uint16_t imageCustomerId,
                          std::uint16_t expectedCustomerId) {
  return fwTagFound && imageCustomerId == expectedCustomerId;
}

}  // namespace torv
