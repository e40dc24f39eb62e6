// A reader of the record log with a cursor of its own: the result hooks and the webhook sender each
// follow the log as the database forwarder does (FollowedLog: whole lines only, in order, across
// rotations), and keep where they stand in a file beside it, in the forwarder's cursor format.
//
// Lines are handed out in order (Next) and marked done in the same order (Done); the cursor names
// the end of the last line done. Lines handed out but not done are handed out again after a restart,
// so a reader that saves its cursor only after the work is done gets each line at least once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "station/records/followed_log.h"

namespace torv {

// A line longer than this is no record of ours: handed out as too long, without its text.
inline constexpr std::size_t kMaxFollowedLine = std::size_t{64} * 1024;

struct FollowedLine {
  std::uint64_t file = 0;  // which followed file (the follower's own number for it)
  std::uint64_t end = 0;   // the offset just past its newline
  std::string text;        // without the newline; empty when too long
  bool tooLong = false;
};

class LogFollower {
 public:
  // `cursorPath`: the reader's own cursor file, beside the log.
  LogFollower(std::string logPath, std::string cursorPath);
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Reads the cursor and opens the files it names. Something worth saying (an unreadable cursor,
  // a rotated file gone unfinished) goes to `notice`.
  void Load(std::string& notice);
  // Looks at the log again: bytes appended, a new file at the log's path after a rotation.
  void Refresh(std::string& notice);
  // The next whole line not yet handed out; false when none waits.
  bool Next(FollowedLine& line);
  // The oldest line handed out and not yet done is done. Lines must be marked in the order given.
  void Done(const FollowedLine& line);
  // Writes the cursor when it moved since the last save; false with the reason.
  bool Save(std::string& error);
  bool Dirty() const { return m_dirty; }
  // Whole lines not yet done.
  std::uint64_t Waiting() const;
  // Whole lines not yet handed out.
  std::uint64_t Unread() const;

 private:
  FollowedLog m_log;
  std::string m_cursorPath;
  bool m_dirty = false;
  // What was read ahead of the current line.
  std::string m_buffer;
  std::uint64_t m_bufferFile = 0;
  std::uint64_t m_bufferAt = 0;
};

}  // namespace torv
