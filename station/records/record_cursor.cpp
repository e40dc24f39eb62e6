/*
 * Turns a LogCursor into short text and back, and keeps that text on disk. WriteCursor stores what
 * FormatCursor builds; ReadCursor loads a bounded amount and hands it to ParseCursor, which eats
 * the text from the front through helpers that strip what they matched. Formatter and parser must
 * change together, as the parser accepts no other field order or spacing. HeadDigest works on an
 * open log file instead and yields the head field of an entry.
 */
#include "station/records/record_cursor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "platform/hid_platform.h"
#include "station/records/sha256.h"

namespace torv {
namespace {

constexpr std::string_view kMagic = "torv-cursor 1\n";
// Room for a full cursor: an entry with four 20-digit numbers takes 154 bytes, so 16 of them and
// the 14-byte first line make 2478. Raising kCursorMaxFiles past 26 would outgrow this.
constexpr std::size_t kMaxCursorBytes = 4096;

std::string SystemError(const std::string& what, int error) { return what + ": " + SystemErrorText(error); }

// from_chars takes no leading space or sign for an unsigned type, and a value past 64 bits is an
// error, not a wrap. On failure the text is left unconsumed.
bool ReadNumber(std::string_view& text, std::uint64_t& number) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool Expect(std::string_view& text, std::string_view what) {
  if (text.substr(0, what.size()) != what) return false;
  text.remove_prefix(what.size());
  return true;
}

bool IsLowerHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the text; the rest goes round again.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string CursorPath(const std::string& logPath) { return logPath + ".cursor"; }

std::string FormatCursor(const LogCursor& cursor) {
  std::string text(kMagic);
  for (const CursorFile& file : cursor.files) {
    text += "file " + std::to_string(file.device) + ' ' + std::to_string(file.inode) + ' ' +
            std::to_string(file.offset) + ' ' + std::to_string(file.size) + ' ' + file.head + '\n';
  }
  return text;
}

bool ParseCursor(std::string_view text, LogCursor& cursor) {
  // Filled aside, so that a refused text leaves the caller's cursor as it was.
  LogCursor parsed;
  if (text.size() > kMaxCursorBytes || !Expect(text, kMagic)) return false;
  while (!text.empty()) {
    if (parsed.files.size() == kCursorMaxFiles) return false;
    CursorFile file;
    if (!Expect(text, "file ") || !ReadNumber(text, file.device) || !Expect(text, " ") ||
        !ReadNumber(text, file.inode) || !Expect(text, " ") || !ReadNumber(text, file.offset) ||
        !Expect(text, " ") || !ReadNumber(text, file.size) || !Expect(text, " "))
      return false;
    const std::size_t end = text.find('\n');
    // A missing newline gives npos, which is not 64 either, so an entry cut short is refused here.
    if (end != 64 || !IsLowerHex(text.substr(0, end)) || file.offset > file.size) return false;
    file.head = std::string(text.substr(0, end));
    text.remove_prefix(end + 1);
    parsed.files.push_back(std::move(file));
  }
  cursor = std::move(parsed);
  return true;
}

bool ReadCursor(const std::string& path, LogCursor& cursor, std::string& error) {
  cursor = LogCursor{};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = SystemError("cannot open " + path, errno);
    return false;
  }
  // One byte over the limit: a longer file then arrives as 4097 bytes and ParseCursor refuses it,
  // instead of taking its first 4096 for the whole.
  std::string text(kMaxCursorBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = SystemError("cannot read " + path, errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  text.resize(got);
  if (!ParseCursor(text, cursor)) {
    error = path + " is not a record cursor";
    return false;
  }
  return true;
}

bool WriteCursor(const std::string& path, const LogCursor& cursor, std::string& error) {
  const std::string temporary = path + ".tmp";
  // O_NOFOLLOW: a link planted at the temporary name must not send our write elsewhere.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    error = SystemError("cannot create " + temporary, errno);
    return false;
  }
  // Synced before the rename, or a crash could leave the cursor's name on a file whose bytes never
  // reached the disk.
  if (!WriteAll(fd, FormatCursor(cursor)) || fsync(fd) < 0) {
    error = SystemError("cannot write " + temporary, errno);
    close(fd);
    return false;
  }
  close(fd);
  if (rename(temporary.c_str(), path.c_str()) < 0) {
    error = SystemError("cannot replace " + path, errno);
    return false;
  }
  // The rename is durable only once the directory is synced.
  const std::size_t slash = path.rfind('/');
  // "a.cursor" gives ".", "/a.cursor" gives "/", "/x/a.cursor" gives "/x".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || fsync(dirFd) < 0) {
    // The new cursor is already in place here: false means only that it may not survive a crash.
    error = SystemError("cannot sync " + dir, errno);
    if (dirFd >= 0) close(dirFd);
    return false;
  }
  close(dirFd);
  return true;
}

bool HeadDigest(int fd, std::uint64_t offset, std::string& digest) {
  std::array<std::uint8_t, kCursorHeadBytes> head{};
  // Offset 100 digests 100 bytes, 10000 digests 4096. Lines appended later leave the digest for a
  // given offset unchanged; at offset 0 every file has the same one.
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(offset, head.size()));
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = pread(fd, head.data() + got, length - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file is now shorter than the head asked for: no digest, rather than one of
    // fewer bytes.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  digest = Sha256Hex(head.data(), got);
  return true;
}

}  // namespace torv
