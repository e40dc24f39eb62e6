/*
 * Hands out the log's whole lines one by one and keeps a saved position behind them. Each followed
 * file has two marks: readAt moves when Next hands a line out, offset when Done confirms it, and
 * the saved cursor follows the confirmed one. Load comes first, then Refresh to learn of new
 * lines, Next and Done in the same order, and Save.
 */
#include "station/outputs/log_follower.h"

#include <algorithm>
#include <utility>

namespace torv {

LogFollower::LogFollower(std::string logPath, std::string cursorPath)
    : m_log(std::move(logPath)), m_cursorPath(std::move(cursorPath)) {}

void LogFollower::Load(std::string& notice) {
  LogCursor cursor;
  std::string error;
  if (!ReadCursor(m_cursorPath, cursor, error))
    notice = error + ": the log is read again from its start (each record may come again)";
  if (const std::uint64_t lost = m_log.Open(cursor); lost > 0)
    notice = "a rotated record log went away with " + std::to_string(lost) +
             " bytes not yet read (compressed or deleted before it was finished)";
}

void LogFollower::Refresh(std::string& notice) {
  const LogLook look = m_log.Refresh();
  if (look.truncated)
    notice = "the record log " + m_log.Path() + " was truncated in place: it is read again from its start";
  if (look.letGo > 0)
    notice =
        "more than " + std::to_string(kCursorMaxFiles) + " rotated record logs waited: the oldest was let go";
  if (look.changed) m_dirty = true;
}

bool LogFollower::Next(FollowedLine& line) {
  for (FollowedFile& file : m_log.Files()) {
    if (file.unread == 0) continue;
    // The buffer holds bytes of one file starting at m_bufferAt. It is reused only while readAt
    // lies inside it or at its end; otherwise it would give text from another place.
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
      // No newline yet: drop the lines already handed out, so the buffer starts at the current
      // line and its size is that line's length so far.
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
      // Reads stop at scanned, so bytes appended since the last look wait for the next Refresh.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kLogReadChunk, file.scanned - at));
      if (want == 0) return false;
      const std::size_t old = m_buffer.size();
      m_buffer.resize(old + want);
      const ssize_t n = ReadLogAt(file.fd, at, m_buffer.data() + old, want);
      m_buffer.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      // Giving up here, rather than trying the next file, keeps lines in order across files.
      if (n <= 0) return false;
    }
  }
  return false;
}

void LogFollower::Done(const FollowedLine& line) {
  for (FollowedFile& file : m_log.Files()) {
    if (file.serial != line.file) continue;
    // Ignores a line already done, or one that ends beyond what was handed out, so offset only
    // moves forward and stays within readAt.
    if (line.end <= file.offset || line.end > file.readAt) return;
    file.offset = line.end;
    if (file.lines > 0) --file.lines;
    m_dirty = true;
    return;
  }
}

bool LogFollower::Save(std::string& error) {
  if (!m_dirty) return true;
  // On failure m_dirty stays set, so the next Save tries again.
  if (!WriteCursor(m_cursorPath, m_log.Cursor(), error)) return false;
  m_dirty = false;
  return true;
}

std::uint64_t LogFollower::Waiting() const { return m_log.Waiting(); }

std::uint64_t LogFollower::Unread() const {
  std::uint64_t lines = 0;
  for (const FollowedFile& file : m_log.Files()) lines += file.unread;
  return lines;
}

}  // namespace torv
