#include "station/records/update_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/hid_platform.h"

namespace torv {
namespace {

// Bounds on each text of a record, in bytes of its JSON form between the quotes. They lie far above
// what the engine, the command line or a device gives (the engine's texts are under 50 bytes, a
// label 32, a USB serial 126 characters); they exist so that a record's room can be reserved before
// its update starts.
constexpr std::size_t kTimeBudget = 95;  // FormatUtc's own bound
constexpr std::size_t kHostBudget = 256;
constexpr std::size_t kSlotBudget = 128;
constexpr std::size_t kPortBudget = 64;
constexpr std::size_t kSerialBudget = 256;
constexpr std::size_t kIdentityBudget = 64;
constexpr std::size_t kMemoryBudget = 16;
constexpr std::size_t kDigestBudget = 64;
constexpr std::size_t kVersionBudget = 64;
constexpr std::size_t kTextBudget = 128;
constexpr std::size_t kMaxTexts = 12;
constexpr std::size_t kIdBudget = 36;
constexpr std::size_t kRefusalBudget = 400;
constexpr std::size_t kPackageNameBudget = 128;  // a name of 64 bytes, escaped
constexpr std::size_t kPackageVersionBudget = 64;
constexpr std::size_t kKeyIdBudget = 16;
constexpr std::size_t kDurationDigits = 19;

// A record with every text empty and every number at its longest.
constexpr std::string_view kSkeleton =
    "{\"format\":2,\"id\":\"\",\"start\":\"\",\"end\":\"\",\"host\":\"\",\"slot\":\"\",\"port\":\"\","
    "\"serial\":\"\","
    "\"usb\":\"FFFF:FFFF\",\"identity\":\"\",\"chipId\":\"0xFFFFFFFF\",\"chipRev\":\"0xFFFFFFFF\","
    "\"memory\":\"\",\"imageSha256\":\"\",\"imageCustomerId\":\"0xFFFF\",\"texts\":[],"
    "\"ok\":false,\"outcome\":\"unreadable\",\"refusal\":\"\",\"package\":{\"name\":\"\",\"version\":\"\","
    "\"sha256\":\"\",\"key\":\"\",\"trust\":\"unsigned\"},"
    "\"interrupted\":false,\"kind\":\"verify\",\"check\":{\"result\":\"unreadable\",\"offset\":4294967295,"
    "\"bytesRead\":4294967295},\"forced\":false,\"durationMs\":,\"tags\":{},\"version\":\"\"}\n";
static_assert(RECORD_FORMAT < 10, "the skeleton holds a one-digit format");
static_assert(kSkeleton.size() + 2 * kTimeBudget + kHostBudget + kSlotBudget + kPortBudget + kSerialBudget +
                      kIdentityBudget + kMemoryBudget + kDigestBudget + kVersionBudget + kDurationDigits +
                      kMaxTexts * (kTextBudget + 3) + kIdBudget + kRefusalBudget + kPackageNameBudget +
                      kPackageVersionBudget + kDigestBudget + kKeyIdBudget +
                      RECORD_MAX_TAGS * (RECORD_TAG_KEY_MAX + RECORD_TAG_VALUE_MAX + 6) <=
                  kMaxRecordLine,
              "a record line stays within kMaxRecordLine");

// Room for one record: its longest line, and the newline that may end a torn line before it.
constexpr std::size_t kRecordRoom = kMaxRecordLine + 1;

std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::string SystemError(const std::string& what, int error) { return what + ": " + SystemErrorText(error); }

bool MakeDirectories(const std::string& dir) {
  if (dir.empty()) return true;
  std::size_t from = 0;
  while (from <= dir.size()) {
    const std::size_t slash = dir.find('/', from);
    const std::string path = dir.substr(0, slash == std::string::npos ? dir.size() : slash);
    if (!path.empty() && mkdir(path.c_str(), 0700) < 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends the inside of the text's JSON string literal, stopping before the first character whose
// JSON form would take it past `budget` bytes.
void AppendJsonText(std::string& out, std::string_view text, std::size_t budget) {
  std::size_t used = 0;
  char escaped[8];
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const std::optional<char32_t> c = NextCharacter(text, at);
    std::string_view piece;
    if (!c) {
      piece = "\xEF\xBF\xBD";
    } else if (*c == '"') {
      piece = "\\\"";
    } else if (*c == '\\') {
      piece = "\\\\";
    } else if (*c == '\n') {
      piece = "\\n";
    } else if (*c == '\t') {
      piece = "\\t";
    } else if (NeverShown(*c)) {
      // Kept, but escaped: C1 controls can start a terminal's escape sequence, and the
      // bidirectional marks would reorder the line for whoever reads the log.
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(*c));
      piece = escaped;
    } else {
      piece = text.substr(from, at - from);
    }
    if (used + piece.size() > budget) return;
    out.append(piece);
    used += piece.size();
  }
}

// end - start in milliseconds; 0 when the clock went back, or for times too far apart to subtract.
long long DurationMs(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end) {
  std::chrono::system_clock::rep span = 0;
  if (__builtin_sub_overflow(end.time_since_epoch().count(), start.time_since_epoch().count(), &span) ||
      span < 0) {
    return 0;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration(span))
      .count();
}

std::string JsonText(std::string_view text, std::size_t budget) {
  std::string json = "\"";
  AppendJsonText(json, text, budget);
  json.push_back('"');
  return json;
}

}  // namespace

const char* OutcomeKey(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::kOk:
      return "ok";
    case UpdateOutcome::kFailed:
      return "failed";
    case UpdateOutcome::kRefused:
      return "refused";
    case UpdateOutcome::kCurrent:
      return "current";
    case UpdateOutcome::kDifferent:
      return "different";
    case UpdateOutcome::kUnreadable:
      return "unreadable";
  }
  return "failed";
}

const char* CheckResultKey(RecordCheck::Result result) {
  switch (result) {
    case RecordCheck::Result::kCurrent:
      return "current";
    case RecordCheck::Result::kDifferent:
      return "different";
    case RecordCheck::Result::kUnreadable:
      return "unreadable";
  }
  return "unreadable";
}

const char* TrustKey(RecordPackage::Trust trust) {
  switch (trust) {
    case RecordPackage::Trust::kSigned:
      return "signed";
    case RecordPackage::Trust::kUnsigned:
      return "unsigned";
    case RecordPackage::Trust::kBuiltIn:
      return "built-in";
  }
  return "unsigned";
}

std::string FormatUtc(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[kTimeBudget + 1];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string JsonString(std::string_view text) { return JsonText(text, std::string::npos); }

long long RecordDurationMs(const UpdateRecord& record) { return DurationMs(record.start, record.end); }

std::string FormatRecord(const UpdateRecord& record) {
  std::string line = "{\"format\":" + std::to_string(RECORD_FORMAT);
  const auto field = [&line](const char* key, const std::string& json) {
    line += ",\"";
    line += key;
    line += "\":";
    line += json;
  };
  if (!record.id.empty()) field("id", JsonText(record.id, kIdBudget));
  field("start", JsonText(FormatUtc(record.start), kTimeBudget));
  field("end", JsonText(FormatUtc(record.end), kTimeBudget));
  field("host", JsonText(record.host, kHostBudget));
  field("slot", JsonText(record.slot, kSlotBudget));
  field("port", JsonText(record.port, kPortBudget));
  field("serial", record.serial.empty() ? "null" : JsonText(record.serial, kSerialBudget));
  field("usb", JsonString(Hex(record.vendorId, 4) + ":" + Hex(record.productId, 4)));
  field("identity", JsonText(record.identity, kIdentityBudget));
  field("chipId", record.chipId ? JsonString("0x" + Hex(*record.chipId, 8)) : "null");
  field("chipRev", record.chipRev ? JsonString("0x" + Hex(*record.chipRev, 8)) : "null");
  field("memory", JsonText(record.memory, kMemoryBudget));
  field("imageSha256", record.imageSha256.empty() ? "null" : JsonText(record.imageSha256, kDigestBudget));
  field("imageCustomerId",
        record.imageCustomerId ? JsonString("0x" + Hex(*record.imageCustomerId, 4)) : "null");
  std::string texts = "[";
  const std::size_t count = record.texts.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Past the bound the last text, the update's outcome, is kept in place of the middle ones.
    if (count > kMaxTexts && i >= kMaxTexts - 1 && i + 1 < count) continue;
    if (texts.size() > 1) texts += ',';
    texts += JsonText(record.texts[i], kTextBudget);
  }
  texts += ']';
  field("texts", texts);
  // Neither an update that passed nor one that failed: a unit left as it was, "ok" null.
  const bool unchanged = record.outcome == UpdateOutcome::kCurrent ||
                         record.outcome == UpdateOutcome::kDifferent ||
                         record.outcome == UpdateOutcome::kUnreadable;
  field("ok", unchanged ? "null" : record.ok ? "true" : "false");
  // Never at odds with "ok", which older readers go by.
  const UpdateOutcome outcome =
      unchanged ? record.outcome
      : record.ok
          ? UpdateOutcome::kOk
          : (record.outcome == UpdateOutcome::kRefused ? UpdateOutcome::kRefused : UpdateOutcome::kFailed);
  field("outcome", JsonString(OutcomeKey(outcome)));
  field("refusal", record.refusal.empty() ? "null" : JsonText(record.refusal, kRefusalBudget));
  if (record.package) {
    const RecordPackage& package = *record.package;
    field("package", "{\"name\":" + JsonText(package.name, kPackageNameBudget) +
                         ",\"version\":" + JsonText(package.version, kPackageVersionBudget) +
                         ",\"sha256\":" + JsonText(package.sha256, kDigestBudget) + ",\"key\":" +
                         (package.keyId.empty() ? "null" : JsonText(package.keyId, kKeyIdBudget)) +
                         ",\"trust\":" + JsonString(TrustKey(package.trust)) + "}");
  } else {
    field("package", "null");
  }
  field("interrupted", record.interrupted ? "true" : "false");
  field("kind", JsonString(record.kind == RecordKind::kVerify ? "verify" : "update"));
  if (record.check) {
    const RecordCheck& check = *record.check;
    field("check",
          "{\"result\":" + JsonString(CheckResultKey(check.result)) + ",\"offset\":" +
              (check.result == RecordCheck::Result::kDifferent ? std::to_string(check.offset) : "null") +
              ",\"bytesRead\":" + std::to_string(check.bytesRead) + "}");
  } else {
    field("check", "null");
  }
  field("forced", record.forced ? "true" : "false");
  field("durationMs", std::to_string(DurationMs(record.start, record.end)));
  std::string tags = "{";
  for (std::size_t i = 0; i < record.tags.size() && i < RECORD_MAX_TAGS; ++i) {
    if (i > 0) tags += ',';
    tags += JsonText(record.tags[i].first, RECORD_TAG_KEY_MAX) + ":" +
            JsonText(record.tags[i].second, RECORD_TAG_VALUE_MAX);
  }
  field("tags", tags + "}");
  field("version", JsonText(record.version, kVersionBudget));
  line += "}\n";
  return line;
}

std::string DefaultRecordPath() {
  // A service: the directory systemd made for it (the first, when it names several).
  const char* service = std::getenv("STATE_DIRECTORY");
  if (service != nullptr && service[0] == '/') {
    const std::string_view dirs(service);
    return std::string(dirs.substr(0, dirs.find(':'))) + "/updates.jsonl";
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/torv-station/updates.jsonl";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/.local/state/torv-station/updates.jsonl";
  return {};
}

RecordLog::~RecordLog() {
  if (m_fd >= 0) close(m_fd);
}

bool RecordLog::Open(const std::string& path, std::string& error) {
  const std::lock_guard lock(m_mutex);
  return OpenFile(path, error);
}

bool RecordLog::OpenFile(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "no place for the update records (set XDG_STATE_HOME or HOME, or give --log FILE)";
    return false;
  }
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && !MakeDirectories(path.substr(0, slash))) {
    error = SystemError("cannot create the directory of " + path, errno);
    return false;
  }
  // Read and write: the last byte is read through the same descriptor (appends ignore the offset).
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    error = SystemError("cannot open " + path, errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) < 0 || !S_ISREG(info.st_mode)) {
    error = path + " is not a regular file";
    close(fd);
    return false;
  }
  // A record cut short by a power failure: end its line, so the next record is read on its own.
  if (info.st_size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, info.st_size - 1) != 1) {
      error = SystemError("cannot read " + path, errno);
      close(fd);
      return false;
    }
    std::size_t written = 0;
    if (last != '\n' && (!WriteAll(fd, "\n", 1, written) || fdatasync(fd) < 0)) {
      error = SystemError("cannot mend the last line of " + path, errno);
      close(fd);
      return false;
    }
  }
  if (m_fd >= 0) close(m_fd);
  m_fd = fd;
  m_path = path;
  m_lineOpen = false;
  m_allocates = true;
  return true;
}

bool RecordLog::FollowRotation(std::string& error) {
  struct stat named {};
  if (lstat(m_path.c_str(), &named) < 0) {
    // Any other failure says nothing about which file the path names: keep the open one.
    if (errno != ENOENT && errno != ENOTDIR) return true;
  } else {
    struct stat held {};
    if (fstat(m_fd, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) return true;
  }
  const std::string path = m_path;
  return OpenFile(path, error);
}

bool RecordLog::AllocateAhead(std::size_t size) {
  if (size == 0 || !m_allocates) return true;
  struct stat info {};
  if (fstat(m_fd, &info) < 0) return false;
  // KEEP_SIZE: the blocks past the end belong to the file, and readers still see whole lines only.
  int result = 0;
  do {
    result = fallocate(m_fd, FALLOC_FL_KEEP_SIZE, info.st_size, static_cast<off_t>(size));
  } while (result < 0 && errno == EINTR);
  if (result == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  m_allocates = false;
  return true;
}

bool RecordLog::AllocateRoom(std::size_t size) {
  if (!AllocateAhead(size)) return false;
  if (m_allocates || size == 0) return true;
  // Nothing to allocate ahead with: the free space must hold the room, a floor and no guarantee.
  struct statvfs space {};
  if (fstatvfs(m_fd, &space) < 0) return false;
  if (space.f_blocks == 0 || space.f_frsize == 0) return true;  // keeps no count (ramfs)
  if (space.f_bavail < (size + space.f_frsize - 1) / space.f_frsize) {
    errno = ENOSPC;
    return false;
  }
  return true;
}

bool RecordLog::ReserveRoom(std::string& error) {
  const std::lock_guard lock(m_mutex);
  if (m_fd < 0) {
    error = "the record log is not open";
    return false;
  }
  if (!FollowRotation(error)) return false;
  if (!AllocateRoom((m_reserved + 1) * kRecordRoom)) {
    error = SystemError("the record log " + m_path + " has no room for another record", errno);
    return false;
  }
  ++m_reserved;
  return true;
}

void RecordLog::ReleaseRoom() {
  const std::lock_guard lock(m_mutex);
  if (m_reserved > 0) --m_reserved;
}

bool RecordLog::Append(std::string_view line, std::string& error) {
  const std::lock_guard lock(m_mutex);
  if (m_fd < 0) {
    error = "the record log is not open";
    return false;
  }
  // The update is over whatever happens to its record.
  if (m_reserved > 0) --m_reserved;
  if (line.size() > kMaxRecordLine) {
    error = "a record of " + std::to_string(line.size()) + " bytes is longer than the " +
            std::to_string(kMaxRecordLine) + " that " + m_path + " has room for";
    return false;
  }
  if (!FollowRotation(error)) return false;
  std::string text;
  if (m_lineOpen) text.push_back('\n');
  text.append(line);
  // A line with no room (none taken, or another program used it) is refused before it is torn.
  if (!AllocateAhead(text.size())) {
    error = SystemError("cannot write to " + m_path, errno);
    return false;
  }
  std::size_t written = 0;
  // One write for the whole line: O_APPEND puts it at the end in one piece, whatever other
  // writers do; the loop only goes round again after a short write (a full disk).
  if (!WriteAll(m_fd, text.data(), text.size(), written)) {
    const int cause = errno;
    if (written > 0) m_lineOpen = text[written - 1] != '\n';
    error = SystemError("cannot write to " + m_path, cause);
    return false;
  }
  m_lineOpen = false;
  if (fdatasync(m_fd) < 0) {
    error = SystemError("cannot sync " + m_path, errno);
    return false;
  }
  // Our own records fit in the room already taken. Taken again from the new end all the same: after
  // a rotation the room moves to the new file here, and another program's lines in the same file
  // may have used some of it. Should there be none now, the next ReserveRoom tells.
  AllocateAhead(m_reserved * kRecordRoom);
  return true;
}

}  // namespace torv
