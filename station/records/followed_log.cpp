/*
 * Follows a log through rotation and truncation by holding its files open, the newest last, so
 * that lines in a renamed file can still be read. Open comes first, since it empties the list and
 * refills it from a saved cursor. Each Refresh then takes new sizes, adds a new file at the log's
 * path, lets Scan count the whole lines added and drops old files. Cursor turns the list back into
 * what Open needs at the next start.
 */
#include "station/records/followed_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace torv {
namespace {

constexpr std::size_t kMaxDirectoryEntries = 10000;

// "updates.jsonl" gives ".", "/updates.jsonl" gives "/", and "/var/updates.jsonl" gives "/var".
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Device and inode stay the same through a rename, so a rotated file is still known.
bool SameFile(const FollowedFile& file, const struct stat& info) {
  return file.device == static_cast<std::uint64_t>(info.st_dev) &&
         file.inode == static_cast<std::uint64_t>(info.st_ino);
}

}  // namespace

FollowedFile::~FollowedFile() {
  if (fd >= 0) close(fd);
}

FollowedFile::FollowedFile(FollowedFile&& other) noexcept { *this = std::move(other); }

// Closes its own descriptor before taking the other's, and leaves -1 there, so each is closed
// once. The move constructor works through this too: a field added to FollowedFile must be moved
// here or it is lost.
FollowedFile& FollowedFile::operator=(FollowedFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = std::exchange(other.fd, -1);
    serial = other.serial;
    device = other.device;
    inode = other.inode;
    offset = other.offset;
    readAt = other.readAt;
    size = other.size;
    looked = other.looked;
    scanned = other.scanned;
    lines = other.lines;
    unread = other.unread;
    head = std::move(other.head);
    headOffset = other.headOffset;
  }
  return *this;
}

// pread leaves the descriptor's position alone, so scanning and reading can share one descriptor
// at different offsets. It may return less than asked, and 0 at the end of the file.
ssize_t ReadLogAt(int fd, std::uint64_t offset, char* buffer, std::size_t length) {
  for (;;) {
    const ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// `end` is the offset just past the newline: from 100, a newline at index 9 of the chunk gives
// 110. False means no newline before `limit`, but also a failed read or an early end of file.
bool FindLineEnd(int fd, std::uint64_t from, std::uint64_t limit, std::uint64_t& end) {
  std::vector<char> chunk(kLogReadChunk);
  while (from < limit) {
    const ssize_t n =
        ReadLogAt(fd, from, chunk.data(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(kLogReadChunk, limit - from)));
    if (n <= 0) return false;
    const void* newline = std::memchr(chunk.data(), '\n', static_cast<std::size_t>(n));
    if (newline != nullptr) {
      end = from + static_cast<std::uint64_t>(static_cast<const char*>(newline) - chunk.data()) + 1;
      return true;
    }
    from += static_cast<std::uint64_t>(n);
  }
  return false;
}

FollowedLog::FollowedLog(std::string logPath) : m_logPath(std::move(logPath)) {}

// Returns the bytes known to be unread in files that cannot be found again: offset 300 of size
// 1000 adds 700. The size is the cursor's, so what was written after it was saved is not counted.
std::uint64_t FollowedLog::Open(const LogCursor& cursor) {
  m_files.clear();
  std::uint64_t lost = 0;
  for (const CursorFile& known : cursor.files) {
    FollowedFile file;
    if (OpenKnown(known, file)) {
      file.serial = m_nextSerial++;
      m_files.push_back(std::move(file));
    } else if (known.offset < known.size) {
      lost += known.size - known.offset;
    }
  }
  return lost;
}

bool FollowedLog::OpenKnown(const CursorFile& known, FollowedFile& file) const {
  const std::string base = BaseOf(m_logPath);
  DIR* dir = opendir(DirectoryOf(m_logPath).c_str());
  if (dir == nullptr) return false;
  const auto tryName = [&](const char* name) {
    struct stat info {};
    if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_dev != known.device || info.st_ino != known.inode)
      return false;
    FollowedFile candidate;
    candidate.fd = openat(dirfd(dir), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Checked again on the descriptor, as the name may have passed to another file since fstatat.
    // A file shorter than the offset is refused too. On each refusal the candidate's destructor
    // closes the descriptor.
    if (candidate.fd < 0 || fstat(candidate.fd, &info) != 0 || info.st_dev != known.device ||
        info.st_ino != known.inode || static_cast<std::uint64_t>(info.st_size) < known.offset)
      return false;
    // The same inode number on another file (the old one was deleted): not ours to skip into.
    std::string head;
    if (!HeadDigest(candidate.fd, known.offset, head) || head != known.head) return false;
    candidate.device = known.device;
    candidate.inode = known.inode;
    // All positions start at the offset, so the first Scan counts only lines not yet done.
    candidate.offset = candidate.readAt = candidate.looked = candidate.scanned = known.offset;
    candidate.size = static_cast<std::uint64_t>(info.st_size);
    candidate.head = std::move(head);
    candidate.headOffset = std::min(known.offset, kCursorHeadBytes);
    file = std::move(candidate);
    return true;
  };
  // Where it was, else under a rotated name beside it (updates.jsonl.1, updates.jsonl-20261216),
  // never one of the readers' cursors (updates.jsonl.cursor, updates.jsonl.hooks-cursor).
  bool found = tryName(base.c_str());
  std::size_t entries = 0;
  while (!found && entries++ < kMaxDirectoryEntries) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name.size() <= base.size() || name.substr(0, base.size()) != base ||
        (name[base.size()] != '.' && name[base.size()] != '-') || EndsWith(name, "cursor") ||
        EndsWith(name, "cursor.tmp"))
      continue;
    found = tryName(entry->d_name);
  }
  closedir(dir);
  return found;
}

LogLook FollowedLog::Refresh() {
  LogLook look;
  for (FollowedFile& file : m_files) {
    struct stat info {};
    // Through the descriptor, so a renamed file's growth is seen as well; if it fails, the last
    // size stands.
    if (fstat(file.fd, &info) == 0) file.size = static_cast<std::uint64_t>(info.st_size);
  }
  // A file at the log's path that is not followed yet: the log as it started, or after a rotation.
  const auto followed = [&](const struct stat& info) {
    return std::any_of(m_files.begin(), m_files.end(),
                       [&](const FollowedFile& f) { return SameFile(f, info); });
  };
  struct stat info {};
  if (lstat(m_logPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && !followed(info)) {
    FollowedFile file;
    file.fd = open(m_logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A rotation may come between lstat and open, so the file really opened is checked anew, lest
    // one already followed enter the list twice.
    if (file.fd >= 0 && fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && !followed(info)) {
      file.serial = m_nextSerial++;
      file.device = static_cast<std::uint64_t>(info.st_dev);
      file.inode = static_cast<std::uint64_t>(info.st_ino);
      file.size = static_cast<std::uint64_t>(info.st_size);
      m_files.push_back(std::move(file));
    }
  }
  // Before the dropping below, which goes by the line counts brought up to date here.
  for (FollowedFile& file : m_files) {
    if (!Scan(file)) look.truncated = look.changed = true;
  }
  // A finished rotated file is kept only while it is the newest but one: its writer may have put a
  // record there just as it was renamed.
  while (m_files.size() > 2 && m_files.front().lines == 0) {
    m_files.erase(m_files.begin());
    look.changed = true;
  }
  // Past the cap the oldest goes even with lines waiting. The loss is reported in whole lines'
  // bytes: scanned 900 and offset 400 give 500, without an unfinished tail.
  while (m_files.size() > kCursorMaxFiles) {
    ++look.letGo;
    look.letGoBytes += m_files.front().scanned - m_files.front().offset;
    m_files.erase(m_files.begin());
    look.changed = true;
  }
  return look;
}

// Counts newlines from `looked` on, so no byte is counted twice. With looked at 100 and 50 new
// bytes holding newlines at index 19 and 39, lines rises by 2, scanned becomes 140 and looked 150;
// the 10 bytes of an unfinished line are not searched again. False only after a truncation.
bool FollowedLog::Scan(FollowedFile& file) {
  bool whole = true;
  if (file.size < file.looked) {
    // Truncated in place (copytruncate): read again from its start, under a new number, so that
    // lines handed out before are not taken for lines of the new text when they are done.
    file.offset = file.readAt = file.looked = file.scanned = file.lines = file.unread = 0;
    // No head length can equal this, so Cursor must digest the new text.
    file.headOffset = ~std::uint64_t{0};
    file.serial = m_nextSerial++;
    whole = false;
  }
  std::vector<char> buffer(kLogReadChunk);
  while (file.looked < file.size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kLogReadChunk, file.size - file.looked));
    const ssize_t n = ReadLogAt(file.fd, file.looked, buffer.data(), want);
    // `looked` stays where it is, so the next Refresh tries the same bytes again.
    if (n <= 0) break;
    const auto got = static_cast<std::size_t>(n);
    for (const char* at = buffer.data();
         (at = static_cast<const char*>(
              std::memchr(at, '\n', got - static_cast<std::size_t>(at - buffer.data())))) != nullptr;
         ++at) {
      ++file.lines;
      ++file.unread;
      file.scanned = file.looked + static_cast<std::uint64_t>(at - buffer.data()) + 1;
    }
    file.looked += got;
  }
  return whole;
}

LogCursor FollowedLog::Cursor() {
  LogCursor cursor;
  for (FollowedFile& file : m_files) {
    const std::uint64_t headLength = std::min(file.offset, kCursorHeadBytes);
    // The digest is made anew only while the offset is still growing within the first
    // kCursorHeadBytes; beyond that the head's length no longer changes and the kept digest
    // serves.
    if (file.headOffset != headLength) {
      if (!HeadDigest(file.fd, file.offset, file.head)) continue;
      file.headOffset = headLength;
    }
    cursor.files.push_back(
        {file.device, file.inode, file.offset, std::max(file.size, file.offset), file.head});
  }
  return cursor;
}

// Scan adds a line only at its newline, so a record still being written is not waiting yet.
std::uint64_t FollowedLog::Waiting() const {
  std::uint64_t lines = 0;
  for (const FollowedFile& file : m_files) lines += file.lines;
  return lines;
}

// Covers only files still in the list, so the sum can fall when Refresh drops one or a file is
// truncated.
std::uint64_t FollowedLog::Seen() const {
  std::uint64_t seen = 0;
  for (const FollowedFile& file : m_files) seen += std::max(file.size, file.offset);
  return seen;
}

}  // namespace torv
