// What a station does when it is asked to stop (SIGINT, SIGTERM, SIGHUP, or the window's own
// request), the same for every front end: the first request takes no new updates and lets the
// running ones finish; the second stops at once, cutting them short.
#pragma once

namespace torv {

class StopRequests {
 public:
  enum class Step { kNone, kFinishRunning, kStopNow };

  // Counts `more` requests and says what to do now; each step is said once.
  Step Add(int more) {
    if (more <= 0 || m_count >= 2) return Step::kNone;
    const int before = m_count;
    m_count = more >= 2 - m_count ? 2 : m_count + more;
    if (m_count >= 2) return Step::kStopNow;
    return before == 0 ? Step::kFinishRunning : Step::kNone;
  }
  // Asked to stop at all (the running updates may still be finishing).
  bool Stopping() const { return m_count >= 1; }
  // Asked twice: the running updates were cut short.
  bool StoppedNow() const { return m_count >= 2; }

 private:
  int m_count = 0;
};

}  // namespace torv
