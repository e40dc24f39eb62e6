#include "image/embedded_image.h"

namespace torv {

namespace detail {
// Defined in the source generated from the image file at build time (cmake/EmbedImage.cmake).
extern const ProgramRecord EMBEDDED_PROGRAM_RECORD;
}  // namespace detail

std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE> EmbeddedImage() {
  return std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE>(detail::EMBEDDED_PROGRAM_RECORD.image);
}

const ProgramRecord& EmbeddedProgramRecord() { return detail::EMBEDDED_PROGRAM_RECORD; }

void PrepareImage(WorkingImage& image) { PrepareImage(image, EmbeddedImage()); }

}  // namespace torv
