// Result hooks: programs the station runs for every record in its log, in record order, on a thread
// of its own (never a slot's), so that a hook that is slow, hangs or fails holds no update back.
//
// Each program is executed directly (no shell: nothing from a record is ever parsed as a command)
// in a process group of its own, with the record as one JSON line on its standard input and the
// record's main fields in its environment (TORV_RECORD_ID, TORV_RESULT, TORV_SERIAL, TORV_SLOT,
// TORV_PORT). Past its time limit the whole group is killed; when the program ends, whatever it left
// running in its group is killed too. Its standard output and error go, line by line and bounded,
// to the sink with the record's fields. At most `atOnce` hooks run at once; they start in record
// order. The hooks' cursor (<log>.hooks-cursor) moves past a record once all its hooks have ended,
// so a restart runs again the hooks of the records whose hooks had not all ended: at least once,
// with TORV_RECORD_ID to tell a repeat. A hook that fails is said and counted, not run again.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "station/outputs/log_follower.h"
#include "station/outputs/result_output.h"

namespace torv {

inline constexpr unsigned kMaxHooksAtOnce = 64;
inline constexpr std::size_t kMaxHookPrograms = 16;

struct HookOptions {
  std::string logPath;
  std::vector<std::string> programs;  // paths, or names looked up in PATH when started
  std::chrono::milliseconds timeLimit{60000};
  unsigned atOnce = 4;
  // A hook's output kept and passed on; the rest is read and dropped (and said).
  std::size_t outputMost = std::size_t{64} * 1024;
  std::size_t lineMost = 1000;  // a longer line is cut
  std::chrono::milliseconds pollInterval{1000};
  OutputSink sink;
};

struct HookState {
  bool running = false;
  std::uint64_t waiting = 0;  // records whose hooks have not all ended
  std::uint64_t runningNow = 0;
  std::uint64_t ended = 0;     // hook runs ended since Start, failed ones included
  std::uint64_t failures = 0;  // exited non-zero, killed, or not started
  std::string lastError;       // the last failure, for people; never cleared by a later success
  std::optional<std::chrono::system_clock::time_point> lastFailure;
  std::string notice;  // cursor trouble and the like
  std::uint64_t generation = 0;

  bool operator==(const HookState&) const = default;
};

// "hooks: all run", "hooks: 3 records waiting, 2 running; 1 failed (hook x: exit status 2)"
std::string HooksText(const HookState& state);

// The program as it will be run: an absolute path of an executable regular file. A name without a
// slash is looked up in PATH. False with the reason.
bool ResolveHookProgram(const std::string& program, std::string& path, std::string& error);

class ResultHooks {
 public:
  explicit ResultHooks(HookOptions options);
  ~ResultHooks();
  ResultHooks(const ResultHooks&) = delete;
  ResultHooks& operator=(const ResultHooks&) = delete;

  // Resolves the programs and starts the thread; false with the reason.
  bool Start(std::string& error);
  // Kills the hooks still running (their records' hooks run again at the next start) and joins.
  void Stop();
  void Wake();
  HookState State() const;
  // Waits until every record in the log when called has had its hooks run, at most `timeout`.
  bool WaitUntilDone(std::chrono::milliseconds timeout);

 private:
  struct Run;
  struct Pending;

  void Loop();
  void StartRuns();
  bool StartRun(Pending& record, std::size_t program);
  void Poll();
  void ReadOutput(Run& run, bool all);
  void EmitLine(const Run& run, std::string_view text);
  void FinishRun(Run& run);
  void KillAll();
  void Publish(bool passDone);

  HookOptions m_options;
  std::vector<std::string> m_paths;
  std::thread m_thread;
  WakeFd m_wake;
  WakeFd m_stop;
  std::atomic<bool> m_stopping{false};

  // Thread-only.
  std::unique_ptr<LogFollower> m_follower;
  std::deque<std::shared_ptr<Pending>> m_records;  // handed out, not yet done, in order
  std::vector<std::unique_ptr<Run>> m_runs;
  HookState m_working;
  std::chrono::steady_clock::time_point m_lastSave{};

  mutable std::mutex m_stateMutex;
  std::condition_variable m_stateChanged;
  HookState m_state;
  std::uint64_t m_passesStarted = 0;
  std::uint64_t m_passesDone = 0;
};

}  // namespace torv
