// What the result hooks and the webhook sender share: the facts of a record they pass on, the lines
// they give the front end (a hook's output, a hook that failed, a record the receiver refused), and
// the wake-up and back-off of a reader thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace torv {

struct OutputLine {
  enum class Kind {
    kHookOutput,      // a line a hook printed
    kHookFailed,      // a hook exited non-zero, was killed, or could not be started
    kWebhookRefused,  // the receiver refused a record (4xx): it is not sent again
  };
  Kind kind = Kind::kHookOutput;
  std::string source;  // "hook NAME" or "webhook"
  std::string recordId;
  std::string slot;
  std::string port;
  std::string serial;
  std::string result;  // "ok", "failed" or "refused"
  std::string text;    // showable: no control characters, valid UTF-8
};
// Called on the reader's thread; must not block for long.
using OutputSink = std::function<void(const OutputLine&)>;

// The fields of a record line that go with it (the hook's environment, the webhook's id).
struct RecordFacts {
  std::string id;  // the record's UUID, or one derived from the line's bytes
  std::string result;
  std::string serial;
  std::string slot;
  std::string port;
};
// False when the line is no JSON object. Every field is cut to a bound and made showable.
bool ReadRecordFacts(std::string_view line, RecordFacts& facts);

// At most `most` bytes of the text, valid UTF-8, each control character (tab included) a blank.
std::string ShownOutputText(std::string_view text, std::size_t most);

// A retry delay doubled per failure from `first` up to `most`, each drawn from its upper half.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds most);
  std::chrono::milliseconds Next();
  void Reset() { m_failures = 0; }
  unsigned Failures() const { return m_failures; }

 private:
  std::chrono::milliseconds m_first;
  std::chrono::milliseconds m_most;
  unsigned m_failures = 0;
  std::mt19937_64 m_jitter;
};

// An eventfd to wake a reader's poll; Signal never blocks.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int Fd() const { return m_fd; }
  void Signal();
  void Drain();

 private:
  int m_fd = -1;
};

// Blocks SIGPIPE on the calling thread (a hook that closed its input, a peer that went away), and
// takes a pending one off it.
void BlockSigpipe();
void ClearSigpipe();

}  // namespace torv
