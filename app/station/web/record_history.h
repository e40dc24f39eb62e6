// What the page shows from the station's own record log: the units done last, the first-pass yield
// over the log's recent part, and one serial's history. Read from the file on request, within
// bounds on what is read and what is answered; the log's lines are outside input.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace torv {

// The last bytes of the log the units done last and the yield are taken from.
inline constexpr std::size_t RECENT_WINDOW_BYTES = std::size_t{1} << 20;
// The last bytes of the log a serial is looked for in.
inline constexpr std::size_t HISTORY_WINDOW_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t RECENT_UNITS_SHOWN = 10;
inline constexpr std::size_t HISTORY_MOST = 50;
inline constexpr std::size_t SERIAL_QUERY_MAX = 64;

struct LoggedUnit {
  std::string id;
  std::string endedAt;  // as the record has it (UTC); empty when it has none
  std::string slot;
  std::string serial;
  bool ok = false;
  bool interrupted = false;
  bool refused = false;  // no package was for it: nothing written
  std::string package;   // "NAME VERSION"; empty when none
  // "ok", "failed", "refused", "current", ...; before format 3 from ok. A unit found current and a
  // verification wrote nothing: they are no update for the yield.
  std::string outcome;
  std::vector<std::string> texts;
};

struct LogExcerpt {
  std::vector<LoggedUnit> units;  // oldest first
  std::size_t lines = 0;          // whole lines looked at, kept or not
  bool whole = true;              // the window reached back to the file's start
};

// Reads the last `window` bytes of the log at `path` and keeps the records whose line holds
// `mustHold` (all when empty). A log that is not there yet is an empty excerpt. False with the
// reason when the file cannot be read.
bool ReadLogExcerpt(const std::string& path, std::size_t window, std::string_view mustHold, LogExcerpt& out,
                    std::string& error);

// 1 to SERIAL_QUERY_MAX bytes of UTF-8 without control characters.
bool IsSerialQuery(std::string_view serial);

// {"units":[...newest first, at most RECENT_UNITS_SHOWN],"yield":{"units":N,"firstPass":M,
// "lines":L,"whole":true},"takenAt":...}: a unit (one serial, or one record without a serial)
// passed first time when its first record in the excerpt is OK.
std::string RecentUnitsJson(const LogExcerpt& excerpt, const std::string& takenAt);
// {"serial":..,"records":[...newest first, at most HISTORY_MOST],"more":false,"whole":true,
// "takenAt":...}: the excerpt's records of exactly that serial.
std::string SerialHistoryJson(std::string_view serial, const LogExcerpt& excerpt, const std::string& takenAt);

}  // namespace torv
