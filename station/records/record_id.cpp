/*
 * Builds and recognises the UUID text that identifies a record. A new id comes from the clock and
 * the kernel's random bytes, a derived one from a hash of the line. Both fill sixteen bytes, then
 * stamp version and variant over them, then turn them into text, in that order. The functions
 * share no state.
 */
#include "station/records/record_id.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "station/records/sha256.h"

namespace torv {
namespace {

// Keeps derived ids apart from those of any other name-based scheme.
constexpr std::string_view kLineNamespace = "torv-station update record line\n";

std::string UuidText(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// Overwrites six bits: the high half of byte 6 and the top two of byte 8. It must run after the
// bytes are filled, or the filling would wipe the marks. With version 7, 0x08 becomes 0x78.
void SetVersionAndVariant(std::array<std::uint8_t, 16>& bytes, std::uint8_t version) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
}

}  // namespace

std::string FormatRecordIdV7(std::chrono::system_clock::time_point time,
                             const std::array<std::uint8_t, 8>& random) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const auto sinceEpoch = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
  const std::uint64_t ms = sinceEpoch / 1000000;
  // Scales the nanoseconds within the millisecond to 0..4095: 500000 gives 2048, 999999 gives
  // 4095. It fits twelve bits, so the version overwrites only zeros.
  const auto fraction = static_cast<std::uint16_t>((sinceEpoch % 1000000) * 4096 / 1000000);
  std::array<std::uint8_t, 16> bytes{};
  // Highest byte first, so that the text sorts by time.
  for (std::size_t i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  bytes[6] = static_cast<std::uint8_t>(fraction >> 8);
  bytes[7] = static_cast<std::uint8_t>(fraction);
  for (std::size_t i = 0; i < random.size(); ++i) bytes[8 + i] = random[i];
  SetVersionAndVariant(bytes, 7);
  return UuidText(bytes);
}

bool NewRecordId(std::chrono::system_clock::time_point time, std::string& id) {
  std::array<std::uint8_t, 8> random{};
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or give fewer bytes than asked; `id` is touched only
  // once all eight are there.
  while (got < random.size()) {
    const ssize_t n = getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  id = FormatRecordIdV7(time, random);
  return true;
}

std::string DerivedRecordId(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::uint8_t> name(kLineNamespace.begin(), kLineNamespace.end());
  name.insert(name.end(), line.begin(), line.end());
  const std::array<std::uint8_t, 32> digest = Sha256(name.data(), name.size());
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
  SetVersionAndVariant(bytes, 8);
  return UuidText(bytes);
}

// Version and variant are not looked at, so a UUID of another scheme passes too.
bool IsUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace torv
