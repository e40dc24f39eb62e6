/*
 * Turns the tail of the record log into the page's JSON. ReadLogExcerpt reads a bounded window,
 * splits it into whole lines and lets ReadUnit turn each into a LoggedUnit, oldest first.
 * RecentUnitsJson and SerialHistoryJson then work on that excerpt alone and walk it backwards to
 * answer newest first. Since a log line may hold anything, a field of the wrong type reads as
 * absent and a line that is not a JSON object is passed over, so one bad line does not cost the
 * rest.
 */
#include "app/station/web/record_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "app/station/web/station_json.h"
#include "station/records/update_record.h"

namespace torv {
namespace {

using Json = nlohmann::json;

// The type is tested before get(), which would throw on a number or null. Callers therefore see a
// missing field and a mistyped one alike, as empty text.
std::string TextOf(const Json& record, const char* name) {
  const auto found = record.find(name);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool FlagOf(const Json& record, const char* name) {
  const auto found = record.find(name);
  return found != record.end() && found->is_boolean() && found->get<bool>();
}

bool ReadUnit(std::string_view line, LoggedUnit& unit) {
  if (line.empty() || line.size() > kMaxRecordLine) return false;
  // The last argument turns parse exceptions off: bad JSON comes back as a discarded value. Up to
  // the next check `unit` has not been touched.
  const Json record = Json::parse(line.begin(), line.end(), nullptr, false);
  if (record.is_discarded() || !record.is_object()) return false;
  unit.id = TextOf(record, "id");
  unit.endedAt = TextOf(record, "end");
  unit.slot = TextOf(record, "slot");
  unit.serial = TextOf(record, "serial");
  unit.ok = FlagOf(record, "ok");
  unit.interrupted = FlagOf(record, "interrupted");
  // A record that says ok is never refused, whatever its outcome says. This reads the record's own
  // text, not the shortened copy made below.
  unit.refused = !unit.ok && TextOf(record, "outcome") == "refused";
  const auto package = record.find("package");
  if (package != record.end() && package->is_object()) {
    unit.package = TextOf(*package, "name") + " " + TextOf(*package, "version");
  }
  unit.outcome = TextOf(record, "outcome");
  // Records without an outcome get one from `ok`, so later code can rely on it not being empty.
  if (unit.outcome.empty()) unit.outcome = unit.ok ? "ok" : "failed";
  if (unit.outcome.size() > 16) unit.outcome.resize(16);
  const auto texts = record.find("texts");
  if (texts != record.end() && texts->is_array()) {
    for (const Json& text : *texts) {
      // Entries that are not strings are skipped and do not count towards the 16.
      if (text.is_string() && unit.texts.size() < 16) unit.texts.push_back(text.get<std::string>());
    }
  }
  return true;
}

std::string UnitJson(const LoggedUnit& unit) {
  std::string texts = "[";
  for (const std::string& text : unit.texts)
    texts += (texts.size() > 1 ? "," : "") + JsonString(ShowableText(text));
  return "{\"id\":" + JsonString(ShowableText(unit.id, 64)) +
         ",\"endedAt\":" + JsonString(ShowableText(unit.endedAt, 64)) +
         ",\"slot\":" + JsonString(ShowableText(unit.slot, 64)) +
         ",\"serial\":" + JsonString(ShowableText(unit.serial, 128)) +
         ",\"ok\":" + (unit.ok ? "true" : "false") +
         ",\"interrupted\":" + (unit.interrupted ? "true" : "false") +
         ",\"refused\":" + (unit.refused ? "true" : "false") +
         ",\"package\":" + JsonString(ShowableText(unit.package, 128)) +
         ",\"outcome\":" + JsonString(ShowableText(unit.outcome, 16)) + ",\"texts\":" + texts + "]}";
}

}  // namespace

bool ReadLogExcerpt(const std::string& path, std::size_t window, std::string_view mustHold, LogExcerpt& out,
                    std::string& error) {
  out = LogExcerpt{};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = std::strerror(errno);
    return false;
  }
  // Asked of the open descriptor, not the path, so the check and the reads concern the same file
  // even if the path is replaced in between.
  struct stat about {};
  if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
    error = "not a file";
    close(fd);
    return false;
  }
  const auto size = static_cast<std::size_t>(about.st_size);
  // A 5 MiB log with a 1 MiB window is read from 4 MiB on; a log no larger than the window is read
  // from 0 and reported as whole.
  const std::size_t from = size > window ? size - window : 0;
  std::string data(size - from, '\0');
  std::size_t got = 0;
  // pread may return less than asked, so it is repeated from where it stopped. A file that shrank
  // since fstat gives 0 and ends the loop; the resize below then drops the bytes that were never
  // filled.
  while (got < data.size()) {
    const ssize_t n = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  data.resize(got);
  out.whole = from == 0;
  std::size_t at = 0;
  // A window that starts inside a line starts at the next one.
  if (from > 0) {
    const std::size_t newline = data.find('\n');
    // Everything up to the first newline is dropped, even if the window happens to start exactly
    // on a line. Without any newline nothing is left to read.
    at = newline == std::string::npos ? data.size() : newline + 1;
  }
  while (at < data.size()) {
    std::size_t end = data.find('\n', at);
    // A last line without its newline may still be being written: left for the next look.
    if (end == std::string::npos) break;
    const std::string_view line(data.data() + at, end - at);
    at = end + 1;
    // A plain substring search spares parsing most lines of a large window. It can match in any
    // field, so it only narrows the choice and SerialHistoryJson compares the serial itself.
    if (!mustHold.empty() && line.find(mustHold) == std::string_view::npos) {
      ++out.lines;
      continue;
    }
    LoggedUnit unit;
    // Counted before parsing, so `lines` includes those that turn out not to be records.
    ++out.lines;
    if (!ReadUnit(line, unit)) continue;
    out.units.push_back(std::move(unit));
  }
  return true;
}

bool IsSerialQuery(std::string_view serial) {
  if (serial.empty() || serial.size() > SERIAL_QUERY_MAX) return false;
  for (std::size_t i = 0; i < serial.size();) {
    std::size_t subpart = 0;
    // A length of 0 marks bytes that are no valid UTF-8 sequence; it must end the loop, as `i`
    // would otherwise stop advancing.
    const std::size_t length = Utf8Sequence(serial, i, subpart);
    if (length == 0) return false;
    const auto first = static_cast<unsigned char>(serial[i]);
    if (length == 1 && (first < 0x20 || first == 0x7F)) return false;
    // C1 controls (U+0080 to U+009F).
    if (length == 2 && first == 0xC2 && static_cast<unsigned char>(serial[i + 1]) < 0xA0) return false;
    i += length;
  }
  return true;
}

std::string RecentUnitsJson(const LogExcerpt& excerpt, const std::string& takenAt) {
  std::string units = "[";
  // The excerpt is oldest first, so index size - 1 - i counts back from the newest: with 25 units,
  // i = 0 is units[24] and i = 9 is units[15].
  const std::size_t shown = std::min(excerpt.units.size(), RECENT_UNITS_SHOWN);
  for (std::size_t i = 0; i < shown; ++i)
    units += (i > 0 ? "," : "") + UnitJson(excerpt.units[excerpt.units.size() - 1 - i]);
  units += "]";
  // Each serial's first record in the excerpt decides; a record without a serial is a unit alone.
  std::map<std::string, bool> firstOutcome;
  std::size_t count = 0;
  std::size_t firstPass = 0;
  for (const LoggedUnit& unit : excerpt.units) {
    // Nothing was written to a unit found current or verified: no pass, no failure.
    if (unit.outcome == "current" || unit.outcome == "different" || unit.outcome == "unreadable") continue;
    const bool passed = unit.ok && !unit.interrupted;
    // emplace inserts only when the serial is new, and its second value tells whether it did, so
    // later records of a serial change nothing. Failed S1, OK S1, OK S2 and a failed unit without
    // serial give 3 units and 1 first pass. This relies on the oldest-first order.
    if (unit.serial.empty() || firstOutcome.emplace(unit.serial, passed).second) {
      ++count;
      firstPass += passed ? 1 : 0;
    }
  }
  return "{\"units\":" + units + ",\"yield\":{\"units\":" + std::to_string(count) +
         ",\"firstPass\":" + std::to_string(firstPass) + ",\"lines\":" + std::to_string(excerpt.lines) +
         ",\"whole\":" + (excerpt.whole ? "true" : "false") + "},\"takenAt\":" + JsonString(takenAt) + "}";
}

std::string SerialHistoryJson(std::string_view serial, const LogExcerpt& excerpt,
                              const std::string& takenAt) {
  // Pointers into `excerpt`, valid while it is unchanged. All matches are gathered, not just those
  // shown, because "more" is true when there are over HISTORY_MOST.
  std::vector<const LoggedUnit*> matching;
  for (auto unit = excerpt.units.rbegin(); unit != excerpt.units.rend(); ++unit) {
    if (unit->serial == serial) matching.push_back(&*unit);
  }
  std::string records = "[";
  const std::size_t shown = std::min(matching.size(), HISTORY_MOST);
  for (std::size_t i = 0; i < shown; ++i) records += (i > 0 ? "," : "") + UnitJson(*matching[i]);
  return "{\"serial\":" + JsonString(serial) + ",\"records\":" + records +
         "],\"more\":" + (matching.size() > shown ? "true" : "false") +
         ",\"whole\":" + (excerpt.whole ? "true" : "false") + ",\"takenAt\":" + JsonString(takenAt) + "}";
}

}  // namespace torv
