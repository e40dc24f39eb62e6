#include "image/embedded_image.h"

#include "image/program_record.h"

namespace torv {

namespace detail {
// Defined in the source generated from the image file at build time (cmake/EmbedImage.cmake).
extern const ProgramRecord EMBEDDED_PROGRAM_RECORD;
}  // namespace detail

std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE> EmbeddedImage() {
  return std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE>(detail::EMBEDDED_PROGRAM_RECORD.image);
}

void PrepareImage(WorkingImage& image) { PrepareImage(image, EmbeddedImage()); }

}  // namespace torv
