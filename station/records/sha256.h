// SHA-256 (FIPS 180-4), for the image digest in update records.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace torv {

std::array<std::uint8_t, 32> Sha256(const std::uint8_t* data, std::size_t length);
// Lower-case hexadecimal, 64 characters.
std::string Sha256Hex(const std::uint8_t* data, std::size_t length);

}  // namespace torv
