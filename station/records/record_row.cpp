/*
 * Turns one JSON log line into the parameter texts of a database row. The line is first checked
 * for nesting, then parsed, and only then is the row reset and filled. Small readers each fetch
 * one member by key, check its kind and form, and give either text for the column's SQL type or
 * nothing, which becomes NULL. So an odd value costs its own column and not the record. Older
 * records get defaults for columns their format did not have.
 */
#include "station/records/record_row.h"

#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "station/records/record_id.h"

namespace torv {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The parser holds no depth limit of its own, and the database's one is an error of the whole
// batch: count the nesting first, outside strings.
bool NestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // still taken as text.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 64, the 64th open bracket passes and the 65th refuses the line. Stray
      // closers can take the depth below zero; such a line is no JSON, and the parser refuses it
      // afterwards.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// For decoded text, where the character is a real zero byte. One byte becomes three, so the search
// goes on behind the replacement.
std::string WithoutNul(std::string text) {
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at)) {
    text.replace(at, 1, kReplacement);
    at += kReplacement.size();
  }
  return text;
}

// JSON text with every \u0000 escape as U+FFFD. Only a backslash that starts an escape counts, so
// an escaped backslash followed by "u0000" stays as it is.
std::string WithoutNulEscapes(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 == json.size()) {
      out += json[i];
    } else if (json.substr(i + 1, 5) == "u0000") {
      out += kReplacement;
      // Five here and one from the loop step over the six characters of the escape.
      i += 5;
    } else {
      out += json.substr(i, 2);
      ++i;
    }
  }
  return out;
}

// Compact, on one line, with non-ASCII characters left as they are. The replace handler matters:
// the default one throws on text that is not valid UTF-8.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The pointer leads into `object` and is good only while that lives. A member that is JSON null
// gives a non-null pointer; the callers' kind checks turn it away.
const Json* Member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> Text(const Json& object, const char* key) {
  const Json* value = Member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return WithoutNul(value->get<std::string>());
}

std::optional<std::string> Boolean(const Json& object, const char* key) {
  const Json* value = Member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>() ? "true" : "false";
}

// "0x" and one to `digits` hexadecimal digits, as decimal text.
std::optional<std::string> HexNumber(const Json& object, const char* key, std::size_t digits) {
  const Json* value = Member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  // At least one digit must follow the prefix, and the upper bound keeps the sum below from
  // overflowing: callers pass 8 or 4 digits, far within 64 bits. "0x1F" gives 1 * 16 + 15, sent as
  // "31".
  if (text.size() < 3 || text.size() > 2 + digits ||
      (text.compare(0, 2, "0x") != 0 && text.compare(0, 2, "0X") != 0))
    return std::nullopt;
  std::uint64_t number = 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    const std::size_t digit = std::string_view("0123456789abcdef")
                                  .find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (digit == std::string_view::npos) return std::nullopt;
    number = number * 16 + digit;
  }
  return std::to_string(number);
}

std::optional<std::string> Timestamp(const Json& object, const char* key) {
  const Json* value = Member(object, key);
  if (value == nullptr || !value->is_string() || !IsUtcTimestamp(value->get_ref<const std::string&>()))
    return std::nullopt;
  return value->get<std::string>();
}

// A text[] literal: every element quoted, so no element's text is read as syntax.
std::optional<std::string> TextArray(const Json& object, const char* key) {
  const Json* value = Member(object, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::string literal = "{";
  for (const Json& item : *value) {
    // An element adds at least its two quotes, even when its text is empty, so a length above 1
    // means that a comma is due.
    if (literal.size() > 1) literal.push_back(',');
    // Items that are no strings go in as their JSON text: ["a", 5, null] becomes {"a","5","null"}.
    // Being quoted, that null is a word and not an SQL NULL; an empty array gives {}.
    const std::string text = WithoutNul(item.is_string() ? item.get<std::string>() : Dump(item));
    literal.push_back('"');
    for (const char c : text) {
      if (c == '"' || c == '\\') literal.push_back('\\');
      literal.push_back(c);
    }
    literal.push_back('"');
  }
  literal.push_back('}');
  return literal;
}

std::optional<std::string> SmallInteger(const Json& object, const char* key) {
  const Json* value = Member(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so they are compared before any signed
  // conversion could wrap them. 4294967295 is over the bound of the integer column and yields
  // NULL.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > 0x7FFFFFFF) return std::nullopt;
    return std::to_string(number);
  }
  const auto number = value->get<std::int64_t>();
  if (number < -0x7FFFFFFF || number > 0x7FFFFFFF) return std::nullopt;
  return std::to_string(number);
}

// Returns -1 at the first character that is no digit. The caller must make sure that at + count
// lies within the text, and nine digits at most keep the number within an int.
int Digits(std::string_view text, std::size_t at, std::size_t count) {
  int number = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    number = number * 10 + (text[i] - '0');
  }
  return number;
}

}  // namespace

bool IsUtcTimestamp(std::string_view text) {
  // 2026-12-16T05:44:19Z at the least; a fraction of one to nine digits before the Z.
  if (text.size() < 20 || text.size() > 30 || text.back() != 'Z') return false;
  // The length check above makes these fixed positions readable.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
  // Length 20 has no fraction. Length 21 would be a point with no digits, and 30 is the 20
  // characters plus a point and nine digits.
  if (text.size() > 20) {
    if (text[19] != '.' || text.size() == 21) return false;
    if (Digits(text, 20, text.size() - 21) < 0) return false;
  }
  std::tm fields{};
  fields.tm_year = Digits(text, 0, 4) - 1900;
  fields.tm_mon = Digits(text, 5, 2) - 1;
  fields.tm_mday = Digits(text, 8, 2);
  fields.tm_hour = Digits(text, 11, 2);
  fields.tm_min = Digits(text, 14, 2);
  fields.tm_sec = Digits(text, 17, 2);
  // Also catches the -1 of Digits, which stays below each bound after the subtractions. Year 0000
  // becomes -1900 and is refused; 0001 becomes -1899 and passes.
  if (fields.tm_year < 1 - 1900 || fields.tm_mon < 0 || fields.tm_mday < 1 || fields.tm_hour < 0 ||
      fields.tm_min < 0 || fields.tm_sec < 0)
    return false;
  // timegm normalises what is out of range (31 April becomes 1 May): a real instant comes back as it went.
  std::tm check = fields;
  const std::time_t seconds = timegm(&check);
  std::tm back{};
  if (gmtime_r(&seconds, &back) == nullptr) return false;
  // A second of 60 is refused here as well: 23:59:60 comes back as 00:00:00 of the next day.
  return back.tm_year == fields.tm_year && back.tm_mon == fields.tm_mon && back.tm_mday == fields.tm_mday &&
         back.tm_hour == fields.tm_hour && back.tm_min == fields.tm_min && back.tm_sec == fields.tm_sec;
}

bool MakeRecordRow(std::string_view line, RecordRow& row) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!NestingWithin(line, kMaxRecordDepth)) return false;
  // The last argument turns exceptions off: bad input gives a discarded value, tested next.
  const Json record = Json::parse(line.begin(), line.end(), nullptr, false);
  if (record.is_discarded() || !record.is_object()) return false;

  // Reset only after the last refusal: a false return leaves the caller's row as it was, and a
  // reused row keeps no values of an earlier line.
  row = RecordRow{};
  auto set = [&row](RecordField field, std::optional<std::string> value) {
    // The enumerator is the index, so RecordField must keep the order of kRecordColumns.
    row.values[static_cast<std::size_t>(field)] = std::move(value);
  };
  // A missing or malformed id falls back to the hash of the line as read, so sending the line
  // again gives the same key.
  const std::optional<std::string> id = Text(record, "id");
  set(RecordField::kId, id && IsUuidText(*id) ? *id : DerivedRecordId(line));
  set(RecordField::kStartedAt, Timestamp(record, "start"));
  set(RecordField::kEndedAt, Timestamp(record, "end"));
  set(RecordField::kHost, Text(record, "host"));
  set(RecordField::kSlot, Text(record, "slot"));
  set(RecordField::kPort, Text(record, "port"));
  set(RecordField::kSerial, Text(record, "serial"));
  set(RecordField::kUsb, Text(record, "usb"));
  set(RecordField::kIdentity, Text(record, "identity"));
  set(RecordField::kChipId, HexNumber(record, "chipId", 8));
  set(RecordField::kChipRev, HexNumber(record, "chipRev", 8));
  set(RecordField::kMemory, Text(record, "memory"));
  set(RecordField::kImageSha256, Text(record, "imageSha256"));
  set(RecordField::kCustomerId, HexNumber(record, "imageCustomerId", 4));
  set(RecordField::kOk, Boolean(record, "ok"));
  set(RecordField::kInterrupted, Boolean(record, "interrupted"));
  set(RecordField::kTexts, TextArray(record, "texts"));
  const Json* tags = Member(record, "tags");
  // Dump writes U+0000 as an escape again, so the escapes are replaced after it, not before.
  if (tags != nullptr && tags->is_object()) set(RecordField::kTags, WithoutNulEscapes(Dump(*tags)));
  set(RecordField::kProgramVersion, Text(record, "version"));
  set(RecordField::kRecordFormat, SmallInteger(record, "format"));
  // A record with neither a text outcome nor a boolean "ok" keeps NULL here; {"ok":false} alone
  // gives "failed".
  const std::optional<std::string> outcome = Text(record, "outcome");
  if (outcome) {
    set(RecordField::kOutcome, outcome);
  } else if (const std::optional<std::string> ok = Boolean(record, "ok")) {
    // A record of format 2 or before: ok or failed, nothing was refused then.
    set(RecordField::kOutcome, *ok == "true" ? "ok" : "failed");
  }
  set(RecordField::kRefusal, Text(record, "refusal"));
  // A record without a package has null here, which is no object: the five package columns stay
  // NULL.
  const Json* package = Member(record, "package");
  if (package != nullptr && package->is_object()) {
    set(RecordField::kPackageName, Text(*package, "name"));
    set(RecordField::kPackageVersion, Text(*package, "version"));
    set(RecordField::kPackageSha256, Text(*package, "sha256"));
    set(RecordField::kPackageKey, Text(*package, "key"));
    set(RecordField::kPackageTrust, Text(*package, "trust"));
  }
  // Before format 4 every record was an update, and none was checked or forced.
  const std::optional<std::string> kind = Text(record, "kind");
  set(RecordField::kKind, kind ? kind : std::optional<std::string>("update"));
  // The offset is a number only for a "different" result; otherwise it is null in the record and
  // NULL in the row.
  const Json* check = Member(record, "check");
  if (check != nullptr && check->is_object()) {
    set(RecordField::kCheckResult, Text(*check, "result"));
    set(RecordField::kCheckOffset, SmallInteger(*check, "offset"));
  }
  const std::optional<std::string> forced = Boolean(record, "forced");
  set(RecordField::kForced, forced ? forced : std::optional<std::string>("false"));
  // As written, but for U+0000 escapes, which jsonb refuses.
  set(RecordField::kRecord, WithoutNulEscapes(line));
  // By now the id, kind, forced and record columns hold a value in every row; the others may be
  // NULL.
  return true;
}

}  // namespace torv
