// What the MTP and EEPROM passes share: the image moves in 8-byte pages, the body is written from
// the top page down, and the progress counter grows by 800 per page (100 x (bytes written + 8)).
#pragma once
#include <cstdint>

#include "image/image_tags.h"

namespace torv {

inline constexpr std::uint8_t PAGE_SIZE = 8;
inline constexpr std::uint16_t TOP_PAGE = IMAGE_SIZE - PAGE_SIZE;
inline constexpr std::int32_t PAGE_PROGRESS_STEP = 800;
// The counter's value once the 2559 body pages are written (it starts at one step).
inline constexpr std::int32_t BODY_DONE_COUNTER = PAGE_PROGRESS_STEP * (IMAGE_SIZE / PAGE_SIZE);

// Length of the read chunk at `position`: a whole page while one remains below IMAGE_SIZE.
constexpr std::uint8_t ChunkAt(std::uint16_t position) {
  return static_cast<std::uint8_t>(IMAGE_SIZE - position >= PAGE_SIZE ? PAGE_SIZE : IMAGE_SIZE - position);
}

}  // namespace torv
