// The firmware image built into the program (TORV_FIRMWARE_IMAGE, or the generated sample).
#pragma once
#include <cstdint>
#include <span>

#include "image/image_tags.h"
#include "image/program_record.h"

namespace torv {

// The embedded bytes; read-only, never changed at run time.
std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE> EmbeddedImage();

// The whole program record: the embedded bytes behind the identity the program was built for.
const ProgramRecord& EmbeddedProgramRecord();

// Fills `image` from the embedded bytes and forces the marker bytes.
void PrepareImage(WorkingImage& image);

}  // namespace torv
