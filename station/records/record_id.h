// Record ids: each update record carries a UUID, so that a record sent twice to the line's
// database is stored once (the table's primary key).
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace torv {

// A new record id, a time-ordered UUIDv7 (RFC 9562): 48 bits of Unix milliseconds, then the
// millisecond's fraction in 12 bits (so ids made on one station sort by time to about 0.25 us),
// then 62 random bits from getrandom(2). False when the kernel gives no random bytes.
bool NewRecordId(std::chrono::system_clock::time_point time, std::string& id);

// The UUIDv7 text for `time` with the given random bits (NewRecordId's layout, for tests).
std::string FormatRecordIdV7(std::chrono::system_clock::time_point time,
                             const std::array<std::uint8_t, 8>& random);

// The id of a record line written without one (the first record format): a name-based UUIDv8
// (RFC 9562, B.2) of SHA-256 over a fixed namespace and the line's bytes without its newline, so
// the same line always gets the same id, wherever and however often it is read.
std::string DerivedRecordId(std::string_view line);

// True for the canonical text form: 8-4-4-4-12 hexadecimal digits, either case.
bool IsUuidText(std::string_view text);

}  // namespace torv
