#include "station/outputs/log_follower.h"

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

constexpr std::size_t kReadChunk = std::size_t{256} * 1024;
constexpr std::size_t kMaxDirectoryEntries = 10000;

ssize_t ReadAt(int fd, std::uint64_t offset, char* buffer, std::size_t length) {
  for (;;) {
    const ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// The offset just past the first newline in [from, limit).
bool FindLineEnd(int fd, std::uint64_t from, std::uint64_t limit, std::uint64_t& end) {
  std::vector<char> chunk(kReadChunk);
  while (from < limit) {
    const ssize_t n = ReadAt(fd, from, chunk.data(),
                             static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, limit - from)));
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

}  // namespace

struct LogFollower::File {
  File() = default;
  ~File() {
    if (fd >= 0) close(fd);
  }
  File(File&& other) noexcept { *this = std::move(other); }
  File& operator=(File&& other) noexcept {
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
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd = -1;
  std::uint64_t serial = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;   // the end of the last line done
  std::uint64_t readAt = 0;   // the end of the last line handed out
  std::uint64_t size = 0;     // at the last look
  std::uint64_t looked = 0;   // bytes read for counting
  std::uint64_t scanned = 0;  // the end of the last whole line
  std::uint64_t lines = 0;    // whole lines in [offset, scanned)
  std::uint64_t unread = 0;   // whole lines in [readAt, scanned)
  std::string head;
  std::uint64_t headOffset = ~std::uint64_t{0};
};

LogFollower::LogFollower(std::string logPath, std::string cursorPath)
    : m_logPath(std::move(logPath)), m_cursorPath(std::move(cursorPath)) {}

LogFollower::~LogFollower() = default;

void LogFollower::Load(std::string& notice) {
  m_files.clear();
  LogCursor cursor;
  std::string error;
  if (!ReadCursor(m_cursorPath, cursor, error))
    notice = error + ": the log is read again from its start (each record may come again)";
  for (const CursorFile& known : cursor.files) {
    File file;
    if (OpenKnown(known, file)) {
      file.serial = m_nextSerial++;
      m_files.push_back(std::move(file));
    } else if (known.offset < known.size) {
      notice = "a rotated record log went away with " + std::to_string(known.size - known.offset) +
               " bytes not yet read (compressed or deleted before it was finished)";
    }
  }
}

bool LogFollower::OpenKnown(const CursorFile& known, File& file) {
  const std::string base = BaseOf(m_logPath);
  DIR* dir = opendir(DirectoryOf(m_logPath).c_str());
  if (dir == nullptr) return false;
  const auto tryName = [&](const char* name) {
    struct stat info {};
    if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_dev != known.device || info.st_ino != known.inode)
      return false;
    File candidate;
    candidate.fd = openat(dirfd(dir), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (candidate.fd < 0 || fstat(candidate.fd, &info) != 0 || info.st_dev != known.device ||
        info.st_ino != known.inode || static_cast<std::uint64_t>(info.st_size) < known.offset)
      return false;
    // The same inode number on another file (the old one was deleted): not ours to skip into.
    std::string head;
    if (!HeadDigest(candidate.fd, known.offset, head) || head != known.head) return false;
    candidate.device = known.device;
    candidate.inode = known.inode;
    candidate.offset = candidate.readAt = candidate.looked = candidate.scanned = known.offset;
    candidate.size = static_cast<std::uint64_t>(info.st_size);
    candidate.head = std::move(head);
    candidate.headOffset = std::min(known.offset, kCursorHeadBytes);
    file = std::move(candidate);
    return true;
  };
  // Where it was, else under a rotated name beside it (updates.jsonl.1, updates.jsonl-20261216).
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

void LogFollower::Refresh(std::string& notice) {
  for (File& file : m_files) {
    struct stat info {};
    if (fstat(file.fd, &info) == 0) file.size = static_cast<std::uint64_t>(info.st_size);
  }
  const auto same = [](const File& file, const struct stat& other) {
    return file.device == static_cast<std::uint64_t>(other.st_dev) &&
           file.inode == static_cast<std::uint64_t>(other.st_ino);
  };
  struct stat info {};
  if (lstat(m_logPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      std::none_of(m_files.begin(), m_files.end(), [&](const File& f) { return same(f, info); })) {
    File file;
    file.fd = open(m_logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file.fd >= 0 && fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) &&
        std::none_of(m_files.begin(), m_files.end(), [&](const File& f) { return same(f, info); })) {
      file.serial = m_nextSerial++;
      file.device = static_cast<std::uint64_t>(info.st_dev);
      file.inode = static_cast<std::uint64_t>(info.st_ino);
      file.size = static_cast<std::uint64_t>(info.st_size);
      m_files.push_back(std::move(file));
    }
  }
  for (File& file : m_files) Scan(file, notice);
  // A finished rotated file is kept only while it is the newest but one: its writer may have put a
  // record there just as it was renamed.
  while (m_files.size() > 2 && m_files.front().lines == 0) {
    m_files.erase(m_files.begin());
    m_dirty = true;
  }
  while (m_files.size() > kCursorMaxFiles) {
    notice =
        "more than " + std::to_string(kCursorMaxFiles) + " rotated record logs waited: the oldest was let go";
    m_files.erase(m_files.begin());
    m_dirty = true;
  }
}

void LogFollower::Scan(File& file, std::string& notice) {
  if (file.size < file.looked) {
    // Truncated in place: read again from its start, under a new number, so that lines handed out
    // before are not taken for lines of the new text when they are done.
    notice = "the record log " + m_logPath + " was truncated in place: it is read again from its start";
    file.offset = file.readAt = file.looked = file.scanned = file.lines = file.unread = 0;
    file.headOffset = ~std::uint64_t{0};
    file.serial = m_nextSerial++;
    m_dirty = true;
  }
  std::vector<char> buffer(kReadChunk);
  while (file.looked < file.size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, file.size - file.looked));
    const ssize_t n = ReadAt(file.fd, file.looked, buffer.data(), want);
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
}

bool LogFollower::Next(FollowedLine& line) {
  for (File& file : m_files) {
    if (file.unread == 0) continue;
    if (m_bufferFile != file.serial || file.readAt < m_bufferAt ||
        file.readAt > m_bufferAt + m_buffer.size()) {
      m_buffer.clear();
      m_bufferFile = file.serial;
      m_bufferAt = file.readAt;
    }
    for (;;) {
      const auto from = static_cast<std::size_t>(file.readAt - m_bufferAt);
      const std::size_t newline = m_buffer.find('\n', from);
      if (newline != std::string::npos) {
        line = FollowedLine{};
        line.file = file.serial;
        line.end = m_bufferAt + newline + 1;
        line.tooLong = newline - from > kMaxFollowedLine;
        if (!line.tooLong) line.text = m_buffer.substr(from, newline - from);
        file.readAt = line.end;
        --file.unread;
        return true;
      }
      m_buffer.erase(0, from);
      m_bufferAt = file.readAt;
      if (m_buffer.size() > kMaxFollowedLine) {
        // No record of ours is this long: find where it ends, without keeping it.
        std::uint64_t end = 0;
        if (!FindLineEnd(file.fd, m_bufferAt + m_buffer.size(), file.scanned, end)) return false;
        line = FollowedLine{};
        line.file = file.serial;
        line.end = end;
        line.tooLong = true;
        m_buffer.clear();
        m_bufferAt = file.readAt = end;
        --file.unread;
        return true;
      }
      const std::uint64_t at = m_bufferAt + m_buffer.size();
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, file.scanned - at));
      if (want == 0) return false;
      const std::size_t old = m_buffer.size();
      m_buffer.resize(old + want);
      const ssize_t n = ReadAt(file.fd, at, m_buffer.data() + old, want);
      m_buffer.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) return false;
    }
  }
  return false;
}

void LogFollower::Done(const FollowedLine& line) {
  for (File& file : m_files) {
    if (file.serial != line.file) continue;
    if (line.end <= file.offset || line.end > file.readAt) return;
    file.offset = line.end;
    if (file.lines > 0) --file.lines;
    m_dirty = true;
    return;
  }
}

bool LogFollower::Save(std::string& error) {
  if (!m_dirty) return true;
  LogCursor cursor;
  for (File& file : m_files) {
    const std::uint64_t headLength = std::min(file.offset, kCursorHeadBytes);
    if (file.headOffset != headLength) {
      if (!HeadDigest(file.fd, file.offset, file.head)) continue;
      file.headOffset = headLength;
    }
    cursor.files.push_back(
        {file.device, file.inode, file.offset, std::max(file.size, file.offset), file.head});
  }
  if (!WriteCursor(m_cursorPath, cursor, error)) return false;
  m_dirty = false;
  return true;
}

std::uint64_t LogFollower::Waiting() const {
  std::uint64_t lines = 0;
  for (const File& file : m_files) lines += file.lines;
  return lines;
}

std::uint64_t LogFollower::Unread() const {
  std::uint64_t lines = 0;
  for (const File& file : m_files) lines += file.unread;
  return lines;
}

}  // namespace torv
