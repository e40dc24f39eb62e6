/*
 * Reads and writes the tar archive of a package. ReadPackageTar walks the headers until it has
 * both members, in either order, checks each header before using its name and size, and then
 * requires nothing but zero blocks to the end. WritePackageTar appends the two members with fixed
 * owner, mode and time, so equal input gives equal bytes. Both sides share the field table and
 * HeaderSum, so a change to either affects reading and writing alike.
 */
#include "package/package_tar.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "package/clean_text.h"
#include "package/package_limits.h"

namespace torv::package {
namespace {

// ustar header fields: offset and width.
struct Field {
  std::size_t offset;
  std::size_t width;
};
// The fields not listed, the link name (157 to 256) and the device numbers (329 to 344), are
// neither read nor set, but HeaderSum still counts their bytes.
constexpr Field NAME{0, 100};
constexpr Field MODE{100, 8};
constexpr Field UID{108, 8};
constexpr Field GID{116, 8};
constexpr Field SIZE{124, 12};
constexpr Field MTIME{136, 12};
constexpr Field CHECKSUM{148, 8};
constexpr Field TYPE{156, 1};
constexpr Field MAGIC{257, 8};  // magic and version together
constexpr Field UNAME{265, 32};
constexpr Field GNAME{297, 32};
constexpr Field PREFIX{345, 155};

// POSIX ustar, and GNU tar's own format, which is the same for short names of plain files.
constexpr std::string_view USTAR_MAGIC(
    "ustar\0"
    "00",
    8);
// The explicit length keeps the NUL in the view. Without it the view would end after 7 characters
// and could not equal the 8-byte field.
constexpr std::string_view GNU_MAGIC("ustar  \0", 8);

using Block = std::span<const std::uint8_t, TAR_BLOCK>;

// Returns the full width, NULs and padding included; the field must lie within the block, as
// nothing is checked here.
std::string_view FieldText(Block block, Field field) {
  return {reinterpret_cast<const char*>(block.data()) + field.offset, field.width};
}

// An octal number: optional leading spaces, digits, then NUL or space to the end of the field.
// GNU's base-256 form (first byte with its top bit set) is only for sizes far beyond ours.
std::optional<std::uint64_t> ParseOctal(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '7'; ++at, ++digits) {
    // 21 octal digits are 63 bits, so value cannot overflow.
    if (digits >= 21) return std::nullopt;
    // "00000000144" gives 1*64 + 4*8 + 4 = 100.
    value = value * 8 + static_cast<std::uint64_t>(text[at] - '0');
  }
  // A blank field is an error, not zero. A base-256 number ends here as well, since its first byte
  // is no octal digit.
  if (digits == 0) return std::nullopt;
  // Anything but padding after the digits is refused, so "12 3" is not read as octal 12.
  for (; at < text.size(); ++at) {
    if (text[at] != '\0' && text[at] != ' ') return std::nullopt;
  }
  return value;
}

// True for an empty span too, so a caller that needs bytes to be present must test the length
// itself.
bool AllZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The text of a NUL-terminated field, or nullopt when it fills the field without a NUL.
std::optional<std::string_view> FieldName(Block block, Field field) {
  const std::string_view text = FieldText(block, field);
  const std::size_t end = text.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(0, end);
}

// Member names come from the file, so a long or unclean one is described in the message instead of
// copied into it.
std::string Quoted(std::string_view text) {
  if (text.size() <= 64 && CleanTextFault(text).empty()) return "'" + std::string(text) + "'";
  return "with a name that is not clean text";
}

// The value must fit in width-1 octal digits, because only the leading width-1 characters are
// copied. MODE, 8 wide, turns 0644 into "0000644" and a NUL.
void PutOctal(std::span<std::uint8_t, TAR_BLOCK> block, Field field, std::uint64_t value) {
  // width-1 digits and a NUL, as POSIX writes numeric fields.
  char text[24];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(field.width - 1),
                static_cast<unsigned long long>(value));
  std::memcpy(block.data() + field.offset, text, field.width - 1);
  block[field.offset + field.width - 1] = 0;
}

// Writes no NUL and cuts text at the field's width. Termination relies on a zeroed header and on
// text shorter than the field.
void PutText(std::span<std::uint8_t, TAR_BLOCK> block, Field field, std::string_view text) {
  std::memcpy(block.data() + field.offset, text.data(), std::min(text.size(), field.width));
}

// The checksum field counts as eight spaces whatever it holds, so the writer gets the same sum
// before filling it as the reader does afterwards. An otherwise zero header sums to 8 * 32 = 256.
unsigned HeaderSum(Block block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
    const bool inChecksum = i >= CHECKSUM.offset && i < CHECKSUM.offset + CHECKSUM.width;
    sum += inChecksum ? static_cast<unsigned>(' ') : block[i];
  }
  return sum;
}

void AppendMember(std::vector<std::uint8_t>& out, std::string_view name, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, TAR_BLOCK> header{};
  const std::span<std::uint8_t, TAR_BLOCK> h(header);
  PutText(h, NAME, name);
  PutOctal(h, MODE, 0644);
  PutOctal(h, UID, 0);
  PutOctal(h, GID, 0);
  PutOctal(h, SIZE, data.size());
  PutOctal(h, MTIME, 0);
  header[TYPE.offset] = '0';
  PutText(h, MAGIC, USTAR_MAGIC);
  PutText(h, UNAME, "root");
  PutText(h, GNAME, "root");
  // The checksum comes last because it covers all the other fields; one set after this point would
  // make the header fail its check. The sum is at most 504 * 255 + 256 = 128776, which fits six
  // octal digits.
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", HeaderSum(header));
  std::memcpy(header.data() + CHECKSUM.offset, checksum, 7);  // six digits and a NUL
  header[CHECKSUM.offset + 7] = ' ';
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  // Fills the last block with zeros: 700 bytes leave 188 in it, so 324 are added to reach 1024.
  // The outer remainder turns a full 512 into 0 when the data already ends on a block boundary.
  out.resize(out.size() + (TAR_BLOCK - data.size() % TAR_BLOCK) % TAR_BLOCK, 0);
}

}  // namespace

bool ReadPackageTar(std::span<const std::uint8_t> bytes, PackageMembers& members, std::string& error) {
  if (bytes.size() % TAR_BLOCK != 0) {
    error = "the file is " + std::to_string(bytes.size()) +
            " bytes, not a whole number of 512-byte tar blocks (cut short, or something appended)";
    return false;
  }
  bool haveManifest = false;
  bool haveImage = false;
  std::size_t at = 0;
  // Stops as soon as both members are found; a third one is caught by the zero test after the
  // loop.
  while (!(haveManifest && haveImage)) {
    // at never exceeds bytes.size(), so the subtraction cannot wrap. Every later step that moves
    // at keeps this by comparing with the bytes left first.
    if (TAR_BLOCK > bytes.size() - at) {
      error = haveManifest || haveImage ? "the file ends before the package's second member (cut short?)"
                                        : "the file is empty, not a package";
      return false;
    }
    const Block header = bytes.subspan(at).first<TAR_BLOCK>();
    // A zero block marks the end of the archive. It has to be recognised before the magic test,
    // which would report it as a damaged header.
    if (AllZero(header)) {
      error = std::string("the archive ends without ") + (haveManifest ? "image.bin" : "manifest.json");
      return false;
    }
    const std::string_view magic = FieldText(header, MAGIC);
    if (magic != USTAR_MAGIC && magic != GNU_MAGIC) {
      error = at == 0 ? "the file is not a tar archive (ustar)" : "a tar header of the file is damaged";
      return false;
    }
    const auto checksum = ParseOctal(FieldText(header, CHECKSUM));
    if (!checksum || *checksum != HeaderSum(header)) {
      error = "a tar header's checksum does not match its bytes (the file is damaged)";
      return false;
    }
    const auto name = FieldName(header, NAME);
    const auto prefix = FieldName(header, PREFIX);
    if (!name || !prefix) {
      error = "a tar header's name field is not terminated";
      return false;
    }
    const char type = static_cast<char>(header[TYPE.offset]);
    // Old tars write NUL for a plain file. Refusing other types also refuses the pax and GNU
    // extension headers, which could otherwise give a following member another name or size.
    if (type != '0' && type != '\0') {
      error = "the archive holds a member " + Quoted(*name) + " that is not a plain file (type '" +
              (type >= 0x21 && type <= 0x7E ? std::string(1, type) : std::string("?")) +
              "'); write packages with torv-package or tar --format=ustar";
      return false;
    }
    // The whole name must match and the prefix must be empty, so a manifest.json inside a
    // directory of the archive is refused.
    const bool isManifest = prefix->empty() && *name == MANIFEST_MEMBER;
    const bool isImage = prefix->empty() && *name == IMAGE_MEMBER;
    if (!isManifest && !isImage) {
      error = "the archive holds a member " +
              Quoted(prefix->empty() ? *name : std::string(*prefix) + "/" + std::string(*name)) +
              "; a package holds manifest.json and image.bin only";
      return false;
    }
    // Without this a second manifest before the image would silently replace the first.
    if ((isManifest && haveManifest) || (isImage && haveImage)) {
      error = "the archive holds " + std::string(*name) + " twice";
      return false;
    }
    const auto size = ParseOctal(FieldText(header, SIZE));
    if (!size) {
      error = "the size of " + std::string(*name) + " in its tar header is not a number";
      return false;
    }
    at += TAR_BLOCK;
    // Compared as a 64-bit number before the cast, so the cast loses nothing and the views made
    // below stay within bytes.
    if (*size > bytes.size() - at) {
      error = std::string(*name) + " is " + std::to_string(*size) +
              " bytes by its header, more than the file holds (cut short?)";
      return false;
    }
    const auto length = static_cast<std::size_t>(*size);
    if (isManifest) {
      if (length > MAX_MANIFEST_SIZE) {
        error = "manifest.json is " + std::to_string(length) + " bytes; at most " +
                std::to_string(MAX_MANIFEST_SIZE);
        return false;
      }
      members.manifest = std::string_view(reinterpret_cast<const char*>(bytes.data()) + at, length);
      haveManifest = true;
    } else {
      // A view, not a copy: bytes must outlive members. The image's size is not limited here;
      // CheckPackage compares it with the manifest and PACKAGE_IMAGE_SIZE.
      members.image = bytes.subspan(at, length);
      haveImage = true;
    }
    const std::size_t padded = length + (TAR_BLOCK - length % TAR_BLOCK) % TAR_BLOCK;
    if (padded > bytes.size() - at) {
      error = std::string(*name) + "'s last block is cut short";
      return false;
    }
    // Skipping the padding as well keeps at on a block boundary, where the next header starts.
    at += padded;
  }
  const std::span<const std::uint8_t> rest = bytes.subspan(at);
  // The length is tested first because AllZero accepts an empty rest. More than two zero blocks
  // are fine, as tar pads its output to a record size.
  if (rest.size() < 2 * TAR_BLOCK || !AllZero(rest)) {
    error = rest.size() < 2 * TAR_BLOCK ? "the archive lacks its end-of-archive blocks (cut short?)"
                                        : "something follows the package's two members in the archive";
    return false;
  }
  return true;
}

// Sizes are not checked here, so the caller must keep the limits: ReadPackageTar refuses a
// manifest above MAX_MANIFEST_SIZE.
std::vector<std::uint8_t> WritePackageTar(std::string_view manifest, std::span<const std::uint8_t> image) {
  std::vector<std::uint8_t> out;
  // Four blocks cover two headers and the two closing blocks. The members' padding is not counted,
  // so out may still grow.
  out.reserve(4 * TAR_BLOCK + manifest.size() + image.size());
  AppendMember(
      out, MANIFEST_MEMBER,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()));
  AppendMember(out, IMAGE_MEMBER, image);
  // The two zero blocks that end the archive. A 700-byte manifest and a 32768-byte image give 512
  // + 1024 + 512 + 32768 + 1024 = 35840 bytes.
  out.resize(out.size() + 2 * TAR_BLOCK, 0);
  return out;
}

}  // namespace torv::package
