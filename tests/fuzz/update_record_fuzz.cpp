// The record writer on any texts a device, the command line or the host can hand it.
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "station/records/update_record.h"
#include "support/strict_json.h"

namespace torv::fuzz {

namespace {

// Reads the input front to back; past its end every read is empty or zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_at >= m_size; }
  std::uint8_t Byte() { return Empty() ? 0 : m_data[m_at++]; }
  std::int64_t Number() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8U) | Byte();
    return static_cast<std::int64_t>(value);
  }
  // A length byte, then that many bytes.
  std::string Text() {
    const std::size_t length = Byte();
    std::string text;
    for (std::size_t i = 0; i < length && !Empty(); ++i) text.push_back(static_cast<char>(Byte()));
    return text;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

// The text's JSON string, checked on its own: strict, and the text itself when it was valid UTF-8.
std::string CheckedJson(const std::string& text) {
  const std::string json = JsonString(text);
  TORV_FUZZ_CHECK(test::StrictJson::Check(json));
  const auto decoded = test::StrictJson::DecodeString(json);
  TORV_FUZZ_CHECK(decoded.has_value());
  if (test::IsUtf8(text)) TORV_FUZZ_CHECK(*decoded == text);
  return *decoded;
}

}  // namespace

int UpdateRecordLine(const std::uint8_t* data, std::size_t size) {
  // A flags byte, two times, then length-prefixed texts: host, slot, port, serial, identity,
  // memory, digest, version, and as many shown texts as the input still holds.
  Input input(data, size);
  const std::uint8_t flags = input.Byte();
  UpdateRecord record;
  record.start = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(input.Number()));
  record.end = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(input.Number()));
  std::array<std::string*, 8> fields = {&record.host,        &record.slot,     &record.port,
                                        &record.serial,      &record.identity, &record.memory,
                                        &record.imageSha256, &record.version};
  for (std::string* field : fields) *field = input.Text();
  while (!input.Empty()) record.texts.push_back(input.Text());
  if ((flags & 1U) != 0) record.chipId = 0xFFFFFFFF;
  if ((flags & 2U) != 0) record.chipRev = 0;
  if ((flags & 4U) != 0) record.imageCustomerId = 0xFFFF;
  record.ok = (flags & 8U) != 0;
  record.interrupted = (flags & 16U) != 0;
  // Tags from the same bytes: keys and values are outside input too (a settings file).
  if ((flags & 32U) != 0) record.tags = {{record.slot, record.host}, {record.serial, record.port}};
  // A refused unit's reason and a package's texts are outside input too (a package file, a chip).
  if ((flags & 64U) != 0) {
    record.outcome = UpdateOutcome::kRefused;
    record.refusal = record.identity;
  }
  if ((flags & 128U) != 0) {
    record.package = RecordPackage{record.host, record.version, record.imageSha256, record.serial,
                                   RecordPackage::Trust::kSigned};
  }
  // What a check found, a verification and a forced write: the same bits again, other fields.
  if ((flags & 1U) != 0) {
    record.check =
        RecordCheck{(flags & 8U) != 0 ? RecordCheck::Result::kDifferent : RecordCheck::Result::kCurrent,
                    static_cast<std::uint32_t>(input.Number()), static_cast<std::uint32_t>(flags)};
    if ((flags & 64U) == 0)
      record.outcome = (flags & 8U) != 0 ? UpdateOutcome::kDifferent : UpdateOutcome::kCurrent;
  }
  if ((flags & 2U) != 0) record.kind = RecordKind::kVerify;
  record.forced = (flags & 4U) != 0;

  const std::string line = FormatRecord(record);
  TORV_FUZZ_CHECK(line.size() <= kMaxRecordLine);
  TORV_FUZZ_CHECK(!line.empty() && line.find('\n') == line.size() - 1);
  TORV_FUZZ_CHECK(test::IsUtf8(line));
  test::StrictJson::Members members;
  TORV_FUZZ_CHECK(
      test::StrictJson::Check(std::string_view(line).substr(0, line.size() - 1), nullptr, &members));

  constexpr std::array<std::string_view, 26> kKeys = {
      "format", "start",    "end",        "host",    "slot",    "port",        "serial",
      "usb",    "identity", "chipId",     "chipRev", "memory",  "imageSha256", "imageCustomerId",
      "texts",  "ok",       "outcome",    "refusal", "package", "interrupted", "kind",
      "check",  "forced",   "durationMs", "tags",    "version"};
  TORV_FUZZ_CHECK(members.size() == kKeys.size());
  for (std::size_t i = 0; i < members.size(); ++i) TORV_FUZZ_CHECK(members[i].first == kKeys[i]);

  // A text cut to its bound is a prefix of the whole text's JSON value.
  const std::array<std::pair<std::size_t, const std::string*>, 5> cut = {{{3, &record.host},
                                                                          {4, &record.slot},
                                                                          {5, &record.port},
                                                                          {8, &record.identity},
                                                                          {25, &record.version}}};
  for (const auto& [index, text] : cut) {
    const auto value = test::StrictJson::DecodeString(members[index].second);
    TORV_FUZZ_CHECK(value.has_value());
    TORV_FUZZ_CHECK(CheckedJson(*text).compare(0, value->size(), *value) == 0);
  }
  return 0;
}

}  // namespace torv::fuzz
