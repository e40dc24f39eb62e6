/*
 * Writes a package manifest as JSON and reads one back under strict rules. Reading runs in stages:
 * size and UTF-8 first, then a parse whose callback watches the structure, then a Reader that
 * fetches each field by its dotted path, and last a check of the product identity as a whole. The
 * structure has to be judged during the parse, because the finished JSON value no longer shows a
 * repeated key. A stage that finds a fault ends the reading with one message, and the caller's
 * manifest is assigned only after all have passed.
 */
#include "package/manifest.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "package/clean_text.h"
#include "package/package_limits.h"

namespace torv::package {
namespace {

using nlohmann::json;

// Dotted paths of every field, in the order they are written. Anything else is refused.
constexpr std::string_view FIELDS[] = {
    "format",
    "name",
    "version",
    "image",
    "image.size",
    "image.sha256",
    "product",
    "product.usb",
    "product.usb.normalFirmware",
    "product.usb.loader",
    "product.usb.updateModeA",
    "product.usb.updateModeB",
    "product.chipId",
    "product.chipRevision",
    "product.customerId",
    "product.memory",
};
// Depth counts from 0 at the root: product is at 1, product.usb at 2, and an object at 3 is
// refused.
constexpr int MAX_DEPTH = 3;

// Sizes are in bytes, not characters, so "é" counts as two. An empty result means no fault.
std::string TextFault(std::string_view what, std::string_view text, std::size_t maxSize) {
  if (text.empty()) {
    return std::string(what) + " is empty";
  }
  if (text.size() > maxSize) {
    return std::string(what) + " is " + std::to_string(text.size()) + " bytes; at most " +
           std::to_string(maxSize);
  }
  const std::string fault = CleanTextFault(text);
  return fault.empty() ? fault : std::string(what) + " " + fault;
}

// The length check comes first so that every substr below yields two characters; "0a" at the start
// gives digest[0] = 10, while "0A" is refused.
std::optional<Sha256Digest> ParseDigest(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const auto byte = ParseHex("0x" + std::string(text.substr(2 * i, 2)), 2);
    // Lower case only: one spelling per digest, as sha256sum writes it.
    if (!byte || std::isupper(static_cast<unsigned char>(text[2 * i])) ||
        std::isupper(static_cast<unsigned char>(text[2 * i + 1]))) {
      return std::nullopt;
    }
    digest[i] = static_cast<std::uint8_t>(*byte);
  }
  return digest;
}

// Walks the parsed document along the dotted paths; the first fault wins.
class Reader {
 public:
  explicit Reader(const json& root) : m_root(root) {}

  // After a fault has been recorded this returns null without looking, so later lookups cannot
  // replace the first message. A null result therefore means that m_error is set, which
  // ParseManifest relies on when it unwraps its values.
  const json* Find(std::string_view path, json::value_t type, const char* typeName) {
    if (!m_error.empty()) return nullptr;
    const json* node = &m_root;
    std::size_t from = 0;
    // For "image.size" the first round takes "image" and sets from to 6, the second takes "size"
    // and sets it to 11, one past the path's length of 10, which ends the loop.
    while (from <= path.size()) {
      const std::size_t dot = std::min(path.find('.', from), path.size());
      const std::string key(path.substr(from, dot - from));
      // find on a value that is not an object gives end(), so a path through a string or number
      // ends as a missing field.
      const auto it = node->find(key);
      if (it == node->end()) {
        m_error = "the manifest has no field " + std::string(path);
        return nullptr;
      }
      node = &*it;
      from = dot + 1;
    }
    // A whole number that is not negative parses as number_unsigned.
    if (node->type() != type) {
      m_error = "the manifest's " + std::string(path) + " is not " + typeName;
      return nullptr;
    }
    return node;
  }

  std::optional<std::string> Text(std::string_view path) {
    const json* node = Find(path, json::value_t::string, "a string");
    return node ? std::optional<std::string>(node->get_ref<const std::string&>()) : std::nullopt;
  }

  // 1 is accepted; -1 and 1.0 parse as other number types and are refused.
  std::optional<std::uint64_t> Count(std::string_view path) {
    const json* node = Find(path, json::value_t::number_unsigned, "a whole number");
    return node ? std::optional<std::uint64_t>(node->get<std::uint64_t>()) : std::nullopt;
  }

  std::optional<UsbId> Usb(std::string_view path) {
    const auto text = Text(path);
    if (!text) return std::nullopt;
    const auto id = ParseUsbId(*text);
    if (!id) Fail(path, *text, "a USB identity written VVVV:PPPP in hexadecimal");
    return id;
  }

  std::optional<unsigned> Hex(std::string_view path, std::size_t digits) {
    const auto text = Text(path);
    if (!text) return std::nullopt;
    const auto value = ParseHex(*text, digits);
    if (!value) Fail(path, *text, "0x and 1 to " + std::to_string(digits) + " hexadecimal digits");
    return value;
  }

  // The value is quoted only when it is clean and at most 40 bytes, so that a message stays short
  // and printable.
  void Fail(std::string_view path, std::string_view value, const std::string& expected) {
    if (!m_error.empty()) return;
    const std::string fault = CleanTextFault(value);
    const std::string shown =
        fault.empty() && value.size() <= 40 ? "'" + std::string(value) + "'" : "its value";
    m_error = "the manifest's " + std::string(path) + " " + shown + " is not " + expected;
  }

  // An empty error changes nothing, so the result of NameFault or VersionFault can be passed on
  // unchecked.
  void SetError(std::string error) {
    if (m_error.empty()) m_error = std::move(error);
  }
  const std::string& Error() const { return m_error; }

 private:
  // Held by reference: the parsed document must outlive the Reader.
  const json& m_root;
  std::string m_error;
};

}  // namespace

std::string NameFault(std::string_view name) { return TextFault("the name", name, MAX_NAME_SIZE); }

std::string VersionFault(std::string_view version) {
  return TextFault("the version", version, MAX_VERSION_SIZE);
}

std::string DigestHex(const Sha256Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  // High half first: 0x0A becomes "0a".
  for (std::uint8_t byte : digest) {
    text += DIGITS[byte >> 4U];
    text += DIGITS[byte & 0xFU];
  }
  return text;
}

std::string ManifestJson(const Manifest& manifest) {
  // ordered_json keeps the order written here, so the file reads top-down as the README shows it.
  nlohmann::ordered_json usb;
  usb["normalFirmware"] = FormatUsbId(manifest.product.normalFirmware);
  usb["loader"] = FormatUsbId(manifest.product.loader);
  usb["updateModeA"] = FormatUsbId(manifest.product.updateModeA);
  usb["updateModeB"] = FormatUsbId(manifest.product.updateModeB);
  nlohmann::ordered_json product;
  product["usb"] = usb;
  product["chipId"] = FormatHex(manifest.product.chipId, 4);
  product["chipRevision"] = FormatHex(manifest.product.chipRevision, 2);
  product["customerId"] = FormatHex(manifest.product.customerId, 4);
  product["memory"] = MemoryName(manifest.product.memory);
  nlohmann::ordered_json image;
  image["size"] = manifest.imageSize;
  image["sha256"] = DigestHex(manifest.imageSha256);
  nlohmann::ordered_json root;
  root["format"] = MANIFEST_FORMAT;
  // Name and version must be valid UTF-8: the strict handler given to dump makes it throw on
  // anything else.
  root["name"] = manifest.name;
  root["version"] = manifest.version;
  root["image"] = image;
  root["product"] = product;
  // Non-ASCII stays as UTF-8 (no \u escapes), so plain tools show names as they are.
  return root.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
}

bool ParseManifest(std::string_view text, Manifest& manifest, std::string& error) {
  if (text.size() > MAX_MANIFEST_SIZE) {
    error = "the manifest is " + std::to_string(text.size()) + " bytes; at most " +
            std::to_string(MAX_MANIFEST_SIZE);
    return false;
  }
  if (const std::string fault = Utf8Fault(text); !fault.empty()) {
    error = "the manifest " + fault;
    return false;
  }
  // The callback sees every key and container as it is parsed: duplicate keys, arrays and depth are
  // refused here, since the parsed value would keep only the last of two keys.
  std::vector<std::set<std::string>> keys;
  // keys has one set per open object, path the key names leading to the current place; at
  // product.usb.loader, keys holds three sets and path starts with product and usb.
  std::vector<std::string> path;
  std::string structureFault;
  const auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    // The callback returns true even after a fault, so the parser discards nothing on its account
    // and a discarded root can only mean a syntax error.
    if (!structureFault.empty()) return true;
    switch (event) {
      case json::parse_event_t::object_start:
        if (depth >= MAX_DEPTH) structureFault = "the manifest nests objects deeper than its format does";
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        if (!path.empty()) path.pop_back();
        break;
      case json::parse_event_t::array_start:
        structureFault = "the manifest holds a list; its format has none";
        break;
      case json::parse_event_t::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        std::string dotted;
        // Only the names of the enclosing objects count: with two sets open and path at product,
        // usb, the key chipId becomes product.chipId.
        for (std::size_t i = 0; i + 1 < keys.size() && i < path.size(); ++i) dotted += path[i] + ".";
        dotted += key;
        if (keys.empty() || !keys.back().insert(key).second) {
          structureFault = "the manifest has the field " + dotted + " twice";
        } else if (std::find(std::begin(FIELDS), std::end(FIELDS), dotted) == std::end(FIELDS)) {
          const std::string fault = CleanTextFault(dotted);
          structureFault = fault.empty() && dotted.size() <= 64
                               ? "the manifest has an unknown field " + dotted
                               : "the manifest has an unknown field";
        }
        // The last key read names the object that may follow.
        path.resize(keys.empty() ? 0 : keys.size() - 1);
        path.push_back(key);
        break;
      }
      default:  // values and the end of a list need nothing
        break;
    }
    return true;
  };
  json root = json::parse(text.begin(), text.end(), callback, false);
  // Checked before structureFault, so broken JSON is reported as such even when a structural fault
  // came first.
  if (root.is_discarded()) {
    error = "the manifest is not valid JSON";
    return false;
  }
  if (!structureFault.empty()) {
    error = structureFault;
    return false;
  }
  if (!root.is_object()) {
    error = "the manifest is not a JSON object";
    return false;
  }

  Reader reader(root);
  Manifest parsed;
  // Read before the other fields, so that for a manifest of another format that difference is
  // reported rather than a field it lacks.
  const auto format = reader.Count("format");
  if (format && *format != MANIFEST_FORMAT) {
    reader.SetError("the manifest is of format " + std::to_string(*format) + "; this program reads format " +
                    std::to_string(MANIFEST_FORMAT));
  }
  const auto name = reader.Text("name");
  if (name) reader.SetError(NameFault(*name));
  const auto version = reader.Text("version");
  if (version) reader.SetError(VersionFault(*version));
  // Objects are looked up before their members, so an image that is a string is reported as not an
  // object rather than as lacking image.size.
  reader.Find("image", json::value_t::object, "an object");
  const auto size = reader.Count("image.size");
  const auto digestText = reader.Text("image.sha256");
  std::optional<Sha256Digest> digest;
  if (digestText) {
    digest = ParseDigest(*digestText);
    if (!digest) reader.Fail("image.sha256", *digestText, "64 lower-case hexadecimal digits");
  }
  reader.Find("product", json::value_t::object, "an object");
  reader.Find("product.usb", json::value_t::object, "an object");
  const auto normal = reader.Usb("product.usb.normalFirmware");
  const auto loader = reader.Usb("product.usb.loader");
  const auto updateA = reader.Usb("product.usb.updateModeA");
  const auto updateB = reader.Usb("product.usb.updateModeB");
  const auto chipId = reader.Hex("product.chipId", 4);
  const auto chipRevision = reader.Hex("product.chipRevision", 2);
  const auto customerId = reader.Hex("product.customerId", 4);
  const auto memoryText = reader.Text("product.memory");
  std::optional<MemoryKind> memory;
  if (memoryText) {
    memory = ParseMemory(*memoryText);
    if (!memory) reader.Fail("product.memory", *memoryText, "MTP or I2C");
  }
  if (!reader.Error().empty()) {
    error = reader.Error();
    return false;
  }
  // Each optional is filled here: an empty one would have left an error in the reader, and that
  // returned above.
  parsed.name = *name;
  parsed.version = *version;
  // Where size_t has 32 bits, a plain cast would turn 4294967301 into 5; the clamp gives SIZE_MAX
  // instead.
  parsed.imageSize = static_cast<std::size_t>(std::min<std::uint64_t>(*size, SIZE_MAX));
  parsed.imageSha256 = *digest;
  parsed.product.normalFirmware = *normal;
  parsed.product.loader = *loader;
  parsed.product.updateModeA = *updateA;
  parsed.product.updateModeB = *updateB;
  // The digit limits given to Hex, 4 and 2, match the 16-bit and 8-bit targets.
  parsed.product.chipId = static_cast<std::uint16_t>(*chipId);
  parsed.product.chipRevision = static_cast<std::uint8_t>(*chipRevision);
  parsed.product.customerId = static_cast<std::uint16_t>(*customerId);
  parsed.product.memory = *memory;
  if (const std::string fault = IdentityFault(parsed.product); !fault.empty()) {
    error = "the manifest's product: " + fault;
    return false;
  }
  manifest = std::move(parsed);
  return true;
}

}  // namespace torv::package
