#include "image/embedded_image.h"

namespace torv {

namespace detail {
// Defined in the source generated from the image file at build time (cmake/EmbedImage.cmake).
extern const std::uint8_t EMBEDDED_IMAGE_DATA[EMBEDDED_IMAGE_SIZE];
}  // namespace detail

std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE> EmbeddedImage() {
  return std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE>(detail::EMBEDDED_IMAGE_DATA);
}

void PrepareImage(WorkingImage& image) { PrepareImage(image, EmbeddedImage()); }

}  // namespace torv
