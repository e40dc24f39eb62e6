// The record log's files as one reader follows them, whole lines only, in order, across rotations:
// the database forwarder and each of the station's other outputs (hooks, webhooks) follow the log
// this way, each with a cursor of its own in the format of record_cursor.h.
//
// A reader follows the files its cursor names, oldest first (a rotated file it has not finished,
// then the file at the log's path), and each new file that appears at the log's path. A file is
// known by its device and inode (a rotated file keeps them under its new name), and, when opened
// from a cursor, by the digest of its head (an inode number is reused once a file is deleted).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "station/records/record_cursor.h"

namespace torv {

// How much of a log file its readers read at once.
inline constexpr std::size_t kLogReadChunk = std::size_t{256} * 1024;

struct FollowedFile {
  FollowedFile() = default;
  ~FollowedFile();
  FollowedFile(FollowedFile&& other) noexcept;
  FollowedFile& operator=(FollowedFile&& other) noexcept;
  FollowedFile(const FollowedFile&) = delete;
  FollowedFile& operator=(const FollowedFile&) = delete;

  int fd = -1;
  std::uint64_t serial = 0;  // the reader's own number for the file; new when it is truncated
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;   // the end of the last line done (what the cursor names)
  std::uint64_t readAt = 0;   // the end of the last line handed out, for a reader that reads ahead
  std::uint64_t size = 0;     // at the last look
  std::uint64_t looked = 0;   // bytes read for counting (a torn tail is not read twice)
  std::uint64_t scanned = 0;  // the end of the last whole line
  std::uint64_t lines = 0;    // whole lines in [offset, scanned)
  std::uint64_t unread = 0;   // whole lines in [readAt, scanned)
  std::string head;           // HeadDigest at headOffset
  std::uint64_t headOffset = ~std::uint64_t{0};
};

// pread, again after a signal.
ssize_t ReadLogAt(int fd, std::uint64_t offset, char* buffer, std::size_t length);
// The offset just past the first newline in [from, limit); false when there is none.
bool FindLineEnd(int fd, std::uint64_t from, std::uint64_t limit, std::uint64_t& end);

// What a look at the log found that its reader may want to say.
struct LogLook {
  bool changed = false;          // files were let go or truncated: the cursor moved without a line done
  bool truncated = false;        // a file was truncated in place: it is read again from its start
  std::size_t letGo = 0;         // files let go because more than kCursorMaxFiles waited
  std::uint64_t letGoBytes = 0;  // whole lines' bytes those files still held, not done
};

class FollowedLog {
 public:
  explicit FollowedLog(std::string logPath);

  const std::string& Path() const { return m_logPath; }
  std::vector<FollowedFile>& Files() { return m_files; }
  const std::vector<FollowedFile>& Files() const { return m_files; }

  // Follows the files the cursor names, from where it stands in each. Returns how many bytes the
  // files that went away unfinished (compressed or deleted) had not done.
  std::uint64_t Open(const LogCursor& cursor);
  // Looks at the log again: sizes, a new file at the log's path, the whole lines appended. A
  // finished rotated file is let go once it is older than the newest but one.
  LogLook Refresh();
  // The cursor for where the files stand now (the heads' digests made as the offsets move). A file
  // whose head cannot be read is left out of it.
  LogCursor Cursor();
  // Whole lines not yet done.
  std::uint64_t Waiting() const;
  // How much of the files has been seen: the cursor is worth writing again when this moved.
  std::uint64_t Seen() const;

 private:
  bool OpenKnown(const CursorFile& known, FollowedFile& file) const;
  // False when the file was truncated in place (then it is read again from its start).
  bool Scan(FollowedFile& file);

  std::string m_logPath;
  std::vector<FollowedFile> m_files;  // oldest first
  std::uint64_t m_nextSerial = 1;
};

}  // namespace torv
