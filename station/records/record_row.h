// One record line as a row of the line database's record table: the typed columns people query,
// and the whole record as written.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace torv {

struct RecordColumn {
  const char* name;
  const char* type;         // the SQL type, also the cast of its parameter
  const char* constraints;  // what CREATE TABLE adds after the type
};

// The record table's columns in the order of RecordRow::values; the table and the statements that
// fill it are made from this list.
inline constexpr std::array<RecordColumn, 32> kRecordColumns = {{
    {"id", "uuid", "PRIMARY KEY"},
    {"started_at", "timestamptz", ""},
    {"ended_at", "timestamptz", ""},
    {"host", "text", ""},
    {"slot", "text", ""},
    {"port", "text", ""},
    {"serial", "text", ""},
    {"usb", "text", ""},  // "VVVV:PPPP", as the record has it
    {"identity", "text", ""},
    {"chip_id", "bigint", ""},
    {"chip_rev", "bigint", ""},
    {"memory", "text", ""},
    {"image_sha256", "text", ""},
    {"customer_id", "integer", ""},
    {"ok", "boolean", ""},
    {"interrupted", "boolean", ""},
    {"texts", "text[]", ""},
    {"tags", "jsonb", ""},
    {"program_version", "text", ""},
    {"record_format", "integer", ""},
    {"record", "jsonb", "NOT NULL"},
    // Schema 3 (record format 3): added to the table, so they come after the others.
    {"outcome", "text", ""},  // "ok", "failed", "refused"; from "ok" for older records
    {"refusal", "text", ""},
    {"package_name", "text", ""},
    {"package_version", "text", ""},
    {"package_sha256", "text", ""},
    {"package_key", "text", ""},
    {"package_trust", "text", ""},  // "signed", "unsigned", "built-in"
    // Schema 4 (record format 4): what the unit held before anything was erased.
    {"kind", "text", ""},          // "update", "verify"; "update" for older records
    {"check_result", "text", ""},  // "current", "different", "unreadable"; NULL when none was made
    {"check_offset", "integer", ""},
    {"forced", "boolean", ""},
}};
// The columns of schema 2's table: what a program of that version inserts.
inline constexpr std::size_t kRecordColumnsOfSchema2 = 21;
// ... and of schema 3's.
inline constexpr std::size_t kRecordColumnsOfSchema3 = 28;

enum class RecordField : std::size_t {
  kId,
  kStartedAt,
  kEndedAt,
  kHost,
  kSlot,
  kPort,
  kSerial,
  kUsb,
  kIdentity,
  kChipId,
  kChipRev,
  kMemory,
  kImageSha256,
  kCustomerId,
  kOk,
  kInterrupted,
  kTexts,
  kTags,
  kProgramVersion,
  kRecordFormat,
  kRecord,
  kOutcome,
  kRefusal,
  kPackageName,
  kPackageVersion,
  kPackageSha256,
  kPackageKey,
  kPackageTrust,
  kKind,
  kCheckResult,
  kCheckOffset,
  kForced,
};

// Each column's value as the text of its statement parameter; empty for SQL NULL.
struct RecordRow {
  std::array<std::optional<std::string>, kRecordColumns.size()> values;
  const std::optional<std::string>& operator[](RecordField field) const {
    return values[static_cast<std::size_t>(field)];
  }
};

// Deepest nesting of arrays and objects a record line may have.
inline constexpr int kMaxRecordDepth = 64;

// Makes the row of one record line (its newline may be there or not). False when the line is not
// a JSON object in well-formed UTF-8 (a torn line, another program's text): such lines are skipped.
//
// A value of the wrong kind or form (a time that is no UTC time, a chip ID that is no hexadecimal
// number) leaves its column NULL rather than refusing the record, which the record column keeps
// whole. The id is the record's own when it has a valid one, else DerivedRecordId of the line. Text
// cannot hold U+0000, which JSON can: wherever one stands it is sent as U+FFFD.
bool MakeRecordRow(std::string_view line, RecordRow& row);

// True for "YYYY-MM-DDTHH:MM:SS[.fraction]Z" naming a real instant (no 30 February, no 24:00).
bool IsUtcTimestamp(std::string_view text);

}  // namespace torv
