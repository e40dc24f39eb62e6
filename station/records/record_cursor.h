// Where the record forwarder stands in the record log, kept beside it in <log>.cursor.
//
// The cursor names each file the forwarder still follows, oldest first: after a rotation the
// renamed file that is not yet finished, then the file at the log's path. A file is named by its
// device and inode (a rotated file keeps them under its new name) and by a digest of its first bytes
// (an inode number is reused once a file is deleted). With each goes the byte offset of the end of
// the last line confirmed in the database, so nothing before it is sent again, and the size the
// file had then, so a file that went away unfinished can be told from one that was done.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torv {

// The digest covers the first min(offset, kCursorHeadBytes) bytes of the file.
inline constexpr std::uint64_t kCursorHeadBytes = 4096;
// A cursor names at most this many files; older ones are let go.
inline constexpr std::size_t kCursorMaxFiles = 16;

struct CursorFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string head;  // SHA-256 of the head, 64 lower-case hexadecimal digits
};

struct LogCursor {
  std::vector<CursorFile> files;  // oldest first
};

// "<log>.cursor"
std::string CursorPath(const std::string& logPath);

std::string FormatCursor(const LogCursor& cursor);
// False for anything but what FormatCursor makes (a cursor file is outside input too).
bool ParseCursor(std::string_view text, LogCursor& cursor);

// A missing cursor file is an empty cursor. False with the reason when the file cannot be read or
// is not a cursor.
bool ReadCursor(const std::string& path, LogCursor& cursor, std::string& error);
// Replaces the cursor file atomically and durably: a temporary file beside it, written and synced,
// renamed over it, and the directory synced. False with the reason.
bool WriteCursor(const std::string& path, const LogCursor& cursor, std::string& error);

// The digest of the first min(offset, kCursorHeadBytes) bytes of the open file; false when they
// cannot be read.
bool HeadDigest(int fd, std::uint64_t offset, std::string& digest);

}  // namespace torv
