/*
 * Runs the configured programs for each record of the log, feeding the record to their standard
 * input and passing their output and failures to a sink. One thread does the work in passes: it
 * refreshes the follower, starts programs up to the limit, publishes its state, then polls pipes
 * and processes. A record is marked done only when its programs have ended and the records before
 * it are done, so an interrupted one runs again after a restart. The thread alone changes
 * m_working while it runs; other threads see the copy in m_state, under m_stateMutex.
 */
#include "station/outputs/result_hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/hid_platform.h"

extern char** environ;

namespace torv {
namespace {

// How long the cursor may lag behind the records whose hooks have ended (a restart runs theirs again).
constexpr std::chrono::milliseconds kSaveEvery(250);
// After a hook ends, how long a program it left outside its group may keep its output open.
constexpr std::chrono::milliseconds kOutputGrace(1000);
// Reads of one hook's output per look, so that one that prints without end holds no other back.
constexpr int kReadsPerLook = 16;
// Limits the inherited variables only; the record's own are added afterwards and so are not
// crowded out.
constexpr std::size_t kMaxEnvironment = 4096;

// The equals sign makes the prefix test match whole names: TORV_SLOT= does not remove a variable
// named TORV_SLOTS. StartRun fills these by index, so the order matters.
constexpr const char* kOwnVariables[] = {
    "TORV_RECORD_ID=", "TORV_RESULT=", "TORV_SERIAL=", "TORV_SLOT=", "TORV_PORT="};

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The regular-file test is needed because directories usually pass the execute check too.
bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Gives -1 where the system has no such call or it fails; Poll then looks at the process at short
// intervals instead.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Whole seconds are shown as such: 10000 gives "10 s", 1500 gives "1500 ms".
std::string Seconds(std::chrono::milliseconds time) {
  const auto ms = time.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Resetting to -1 makes a second close harmless, so the number cannot hit a descriptor opened
// since.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// One record on its way through the programs. It is finished when nextProgram has reached the
// number of programs and running is back to 0.
struct ResultHooks::Pending {
  FollowedLine line;
  RecordFacts facts;
  std::string input;  // the record's line with its newline
  std::size_t nextProgram = 0;
  std::size_t running = 0;
};

// One started program. The destructor closes descriptors but does not reap the process, so the
// process must have been waited for before a started run is dropped.
struct ResultHooks::Run {
  ~Run() {
    CloseFd(pidFd);
    CloseFd(outFd);
    CloseFd(inFd);
  }
  std::shared_ptr<Pending> record;
  std::string name;
  pid_t pid = -1;
  int pidFd = -1;
  int outFd = -1;
  int inFd = -1;
  // How much of the record's input has been written; a full pipe leaves the rest for a later pass.
  std::size_t inputAt = 0;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point endedAt;
  bool ended = false;
  bool killedForTime = false;
  int status = 0;
  std::string partial;  // the line being read
  bool lineCut = false;
  std::size_t seen = 0;       // output bytes read
  std::uint64_t dropped = 0;  // of those, past outputMost
};

// Turns the name into the path to start. A name with a slash is taken as a path, made absolute
// from the current directory; one without is looked up in PATH, where the first executable match
// wins.
bool ResolveHookProgram(const std::string& program, std::string& path, std::string& error) {
  if (program.empty() || program.size() > 4096 || program.find('\0') != std::string::npos) {
    error = "--on-result takes the path of a program";
    return false;
  }
  if (program.find('/') != std::string::npos) {
    path = program;
    if (program[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        error = "--on-result " + program + ": the current directory cannot be named";
        return false;
      }
      path = std::string(cwd) + "/" + program;
    }
  } else {
    const char* env = std::getenv("PATH");
    const std::string search = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
    path.clear();
    // An entry ends at a colon or at the end of the string. For "/bin:/usr", from goes 0, 5, 10,
    // and 10 is past the size of 9, which ends the loop.
    for (std::size_t from = 0; from <= search.size();) {
      std::size_t colon = search.find(':', from);
      if (colon == std::string::npos) colon = search.size();
      const std::string dir = search.substr(from, colon - from);
      from = colon + 1;
      // An empty or relative entry of PATH would make the program depend on the directory we run in.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir;
      candidate += '/';
      candidate += program;
      if (IsExecutableFile(candidate)) {
        path = std::move(candidate);
        break;
      }
    }
    if (path.empty()) {
      error = "--on-result " + program + ": no such program in PATH";
      return false;
    }
  }
  if (!IsExecutableFile(path)) {
    error = "--on-result " + program + ": not an executable file";
    return false;
  }
  return true;
}

ResultHooks::ResultHooks(HookOptions options) : m_options(std::move(options)) {}

ResultHooks::~ResultHooks() { Stop(); }

bool ResultHooks::Start(std::string& error) {
  if (m_thread.joinable()) {
    error = "the result hooks are running already";
    return false;
  }
  if (m_options.logPath.empty() || m_options.programs.empty()) {
    error = "the result hooks have no record log or no program";
    return false;
  }
  if (m_options.programs.size() > kMaxHookPrograms) {
    error = "at most " + std::to_string(kMaxHookPrograms) + " result hooks";
    return false;
  }
  if (m_wake.Fd() < 0 || m_stop.Fd() < 0) {
    error = "the result hooks cannot make their wake-up descriptors";
    return false;
  }
  // Programs are resolved once, before the thread exists, so a bad name fails the start rather
  // than every record.
  m_paths.clear();
  for (const std::string& program : m_options.programs) {
    std::string path;
    if (!ResolveHookProgram(program, path, error)) return false;
    m_paths.push_back(std::move(path));
  }
  m_options.atOnce = std::clamp(m_options.atOnce, 1U, kMaxHooksAtOnce);
  m_options.lineMost = std::max<std::size_t>(m_options.lineMost, 16);
  // Poll never drains m_stop, so a signal left by an earlier Stop would make each poll of the new
  // thread return at once.
  m_stop.Drain();
  m_wake.Drain();
  m_stopping.store(false);
  m_follower = std::make_unique<LogFollower>(m_options.logPath, m_options.logPath + ".hooks-cursor");
  m_records.clear();
  m_runs.clear();
  m_working = HookState{};
  m_working.running = true;
  {
    const std::lock_guard lock(m_stateMutex);
    // The generation carries on across restarts, so a reader that compares it sees the restart as
    // a change.
    const std::uint64_t generation = m_state.generation + 1;
    m_state = m_working;
    m_state.generation = generation;
  }
  try {
    m_thread = std::thread(&ResultHooks::Loop, this);
  } catch (const std::system_error& failure) {
    error = std::string("cannot start the result hooks: ") + failure.what();
    const std::lock_guard lock(m_stateMutex);
    m_state.running = false;
    return false;
  }
  return true;
}

void ResultHooks::Stop() {
  if (!m_thread.joinable()) return;
  // The flag is set before the signal, so the thread woken by it finds the flag already up. The
  // join returns only after running hooks are killed and the cursor save was tried.
  m_stopping.store(true);
  m_stop.Signal();
  m_thread.join();
}

void ResultHooks::Wake() { m_wake.Signal(); }

HookState ResultHooks::State() const {
  const std::lock_guard lock(m_stateMutex);
  return m_state;
}

// Waits for a whole new pass that ends with no record waiting. False on time-out, or when the
// hooks are not running.
bool ResultHooks::WaitUntilDone(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(m_stateMutex);
  // A pass already under way may have looked at the log before the caller's record was there. With
  // 7 passes started, the wait is for the eighth to be done.
  const std::uint64_t pass = m_passesStarted + 1;
  lock.unlock();
  Wake();
  lock.lock();
  const auto done = [&] { return m_passesDone >= pass && m_state.waiting == 0; };
  m_stateChanged.wait_until(lock, deadline, [&] { return done() || !m_state.running; });
  return m_state.running && done();
}

void ResultHooks::Loop() {
  // Writing to a hook that has closed its input raises SIGPIPE, whose default action would end the
  // whole process.
  BlockSigpipe();
  std::string notice;
  m_follower->Load(notice);
  if (!notice.empty()) m_working.notice = notice;
  while (!m_stopping.load()) {
    {
      const std::lock_guard lock(m_stateMutex);
      ++m_passesStarted;
    }
    notice.clear();
    m_follower->Refresh(notice);
    if (!notice.empty()) m_working.notice = notice;
    StartRuns();
    Publish(true);
    Poll();
  }
  // The killed hooks' records are not marked done, so the save that follows cannot pass them.
  KillAll();
  std::string error;
  if (!m_follower->Save(error)) m_working.notice = error;
  m_working.running = false;
  Publish(false);
}

// Fills the free places, then moves the cursor over finished records. The next line is taken only
// once the newest record has had its programs started, so only the last one in the queue can have
// some left.
void ResultHooks::StartRuns() {
  const std::size_t programs = m_paths.size();
  while (m_runs.size() < m_options.atOnce && !m_stopping.load()) {
    if (!m_records.empty() && m_records.back()->nextProgram < programs) {
      Pending& record = *m_records.back();
      // Counted before the start is tried, so a program that cannot be started is not tried again
      // for this record and does not hold the cursor back.
      const std::size_t program = record.nextProgram++;
      if (StartRun(record, program)) ++record.running;
      continue;
    }
    FollowedLine line;
    if (!m_follower->Next(line)) break;
    auto record = std::make_shared<Pending>();
    if (line.tooLong || !ReadRecordFacts(line.text, record->facts)) {
      // It still joins the queue, already finished, because lines must be marked done in the order
      // they were handed out.
      record->nextProgram = programs;  // no record of ours: no hook for it
    } else {
      record->input = line.text + '\n';
    }
    record->line = std::move(line);
    // The input holds its own copy of the text; only the line's file and end are needed from here
    // on.
    record->line.text.clear();
    m_records.push_back(std::move(record));
  }
  // Records whose hooks have all ended, oldest first: the cursor may pass them.
  while (!m_records.empty() && m_records.front()->nextProgram == programs &&
         m_records.front()->running == 0) {
    // If the second record finishes before the first, both stay queued until the first is
    // finished.
    m_follower->Done(m_records.front()->line);
    m_records.pop_front();
  }
  const auto now = std::chrono::steady_clock::now();
  // Saves are spaced out while records are in hand, but made at once when the queue is empty. A
  // failed save moves m_lastSave too, so retries are spaced the same way.
  if (m_follower->Dirty() && (now - m_lastSave >= kSaveEvery || m_records.empty())) {
    std::string error;
    if (!m_follower->Save(error)) m_working.notice = error + " (hooks may run again after a restart)";
    m_lastSave = now;
  }
}

// Starts one program with pipes on its input and output. True means a run was added to m_runs and
// the caller must count it; on failure everything opened is closed and the failure reported.
bool ResultHooks::StartRun(Pending& record, std::size_t program) {
  auto run = std::make_unique<Run>();
  run->name = BaseName(m_paths[program]);
  // A program that could not start counts as both ended and failed, like one that ran and failed.
  const auto fail = [&](const std::string& what) {
    ++m_working.ended;
    ++m_working.failures;
    m_working.lastError = "hook " + run->name + " for record " + record.facts.id + ": " + what;
    m_working.lastFailure = std::chrono::system_clock::now();
    if (m_options.sink) {
      m_options.sink(OutputLine{OutputLine::Kind::kHookFailed, "hook " + run->name, record.facts.id,
                                record.facts.slot, record.facts.port, record.facts.serial,
                                record.facts.result, what});
    }
    return false;
  };
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs this process starts. A stray copy of the
  // write end would keep the hook from seeing the end of its input.
  if (pipe2(input, O_CLOEXEC) != 0) return fail("cannot be started: " + SystemErrorText(errno));
  if (pipe2(output, O_CLOEXEC) != 0) {
    // The closes below may change errno, so the reason is kept first.
    const int saved = errno;
    close(input[0]);
    close(input[1]);
    return fail("cannot be started: " + SystemErrorText(saved));
  }
  // The run owns these two ends from here, so an early return closes them.
  run->inFd = input[1];
  run->outFd = output[0];

  // Its environment: ours, with the record's fields in place of any of the same names.
  std::vector<std::string> variables;
  for (char** item = environ; item != nullptr && *item != nullptr && variables.size() < kMaxEnvironment;
       ++item) {
    const std::string_view text(*item);
    if (std::none_of(std::begin(kOwnVariables), std::end(kOwnVariables),
                     [&](const char* own) { return text.substr(0, std::strlen(own)) == own; }))
      variables.emplace_back(text);
  }
  const auto own = [&](const char* name, const std::string& value) {
    std::string clean = value;
    // An environment string ends at its first zero byte, so one inside a value would cut off the
    // rest.
    clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
    variables.push_back(std::string(name) + clean);
  };
  own(kOwnVariables[0], record.facts.id);
  own(kOwnVariables[1], record.facts.result);
  own(kOwnVariables[2], record.facts.serial);
  own(kOwnVariables[3], record.facts.slot);
  own(kOwnVariables[4], record.facts.port);
  // These pointers lead into the strings of variables, which must not change until the spawn is
  // done.
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string path = m_paths[program];
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  // Nothing of ours beyond its three: a descriptor a library opened without close-on-exec included.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A signal mask and ignored signals survive the start of a new program, so the hook would
  // otherwise inherit this thread's signal setup.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 makes the hook the leader of a new group numbered as its pid, so that kill with the
  // negative pid also reaches programs it started in that group.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Our copies of the hook's ends must go: while we held the output's write end, reading would
  // never come to an end.
  close(input[0]);
  close(output[1]);
  if (spawned != 0) return fail("cannot be started: " + SystemErrorText(spawned));
  run->pid = pid;
  run->pidFd = OpenPidFd(pid);
  run->record = m_records.back();
  run->deadline = std::chrono::steady_clock::now() + m_options.timeLimit;
  // Only our ends stop blocking, so one slow hook cannot hold up the thread; the hook's own ends
  // keep blocking as programs expect.
  fcntl(run->inFd, F_SETFL, O_NONBLOCK);
  fcntl(run->outFd, F_SETFL, O_NONBLOCK);
  m_runs.push_back(std::move(run));
  return true;
}

// Waits for the next event or the nearest deadline, moves input and output, notes ended or overdue
// hooks, and finishes those with nothing left to read.
void ResultHooks::Poll() {
  const auto now = std::chrono::steady_clock::now();
  auto wait = m_options.pollInterval;
  const auto until = [&](std::chrono::steady_clock::time_point at) {
    // The conversion rounds down, so 1 ms is added: 2.7 ms left becomes a wait of 3, not a wake-up
    // just before the deadline.
    wait = std::min(
        wait, std::chrono::duration_cast<std::chrono::milliseconds>(at - now) + std::chrono::milliseconds(1));
  };
  if (m_follower->Dirty()) until(m_lastSave + kSaveEvery);
  // The first two places are always taken by stop and wake, so index 0 in a Watch can mean "not
  // watched".
  std::vector<pollfd> fds = {{m_stop.Fd(), POLLIN, 0}, {m_wake.Fd(), POLLIN, 0}};
  struct Watch {
    std::size_t out = 0, in = 0, pid = 0;
  };
  std::vector<Watch> watches(m_runs.size());
  for (std::size_t i = 0; i < m_runs.size(); ++i) {
    Run& run = *m_runs[i];
    if (run.outFd >= 0) {
      watches[i].out = fds.size();
      fds.push_back({run.outFd, POLLIN, 0});
    }
    if (run.inFd >= 0) {
      watches[i].in = fds.size();
      fds.push_back({run.inFd, POLLOUT, 0});
    }
    if (!run.ended) {
      if (run.pidFd >= 0) {
        watches[i].pid = fds.size();
        fds.push_back({run.pidFd, POLLIN, 0});
      } else {
        // Nothing signals the end of this process, so it is looked at again within 50 ms.
        wait = std::min(wait, std::chrono::milliseconds(50));
      }
      if (!run.killedForTime) until(run.deadline);
    } else {
      until(run.endedAt + kOutputGrace);
    }
  }
  // A deadline already past gives a negative wait, which poll would take as no time limit.
  wait = std::max(wait, std::chrono::milliseconds(0));
  const int n = poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(wait.count()));
  if (n > 0 && (fds[1].revents & POLLIN) != 0) m_wake.Drain();
  for (std::size_t i = 0; i < m_runs.size(); ++i) {
    Run& run = *m_runs[i];
    if (watches[i].out != 0 && fds[watches[i].out].revents != 0) ReadOutput(run, false);
    if (watches[i].in != 0 && fds[watches[i].in].revents != 0) {
      const std::string& input = run.record->input;
      while (run.inputAt < input.size()) {
        const ssize_t written = write(run.inFd, input.data() + run.inputAt, input.size() - run.inputAt);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        run.inputAt += static_cast<std::size_t>(written);
      }
      // All written, or the hook closed its input (it need not read it).
      if (run.inputAt == input.size() || (errno != EAGAIN && errno != EINTR)) {
        // Closing is what tells the hook that its input is complete.
        CloseFd(run.inFd);
        ClearSigpipe();
      }
    }
  }
  const auto later = std::chrono::steady_clock::now();
  for (auto& pointer : m_runs) {
    Run& run = *pointer;
    if (!run.ended) {
      siginfo_t info{};
      // Seen ended but not yet reaped, so that its number (and its group's) stays ours while the
      // programs it left in its group are killed.
      if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == run.pid) {
        kill(-run.pid, SIGKILL);
        int status = 0;
        // The process is known to have ended, so this collects its status without a real wait.
        while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.status = status;
        run.ended = true;
        run.endedAt = later;
        CloseFd(run.inFd);
        ClearSigpipe();
      } else if (!run.killedForTime && later >= run.deadline) {
        // Only the kill is sent here; the branch above reaps the process once it is seen ended.
        // The flag stops a second kill and later picks the failure text.
        kill(-run.pid, SIGKILL);
        run.killedForTime = true;
      }
    }
  }
  for (std::size_t i = 0; i < m_runs.size();) {
    Run& run = *m_runs[i];
    if (run.ended && (run.outFd < 0 || later >= run.endedAt + kOutputGrace)) {
      ReadOutput(run, true);
      FinishRun(run);
      // Erasing destroys the run and closes what it still holds; the next run moves into place i,
      // so i stays.
      m_runs.erase(m_runs.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

// Reads what is there and splits it into lines. With `all` false it stops after a few reads and
// leaves the rest to the next pass; with `all` true it takes what remains before the run is
// dropped.
void ResultHooks::ReadOutput(Run& run, bool all) {
  char buffer[65536];
  for (int reads = 0; run.outFd >= 0 && (all || reads < kReadsPerLook); ++reads) {
    const ssize_t n = read(run.outFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      CloseFd(run.outFd);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (run.seen >= m_options.outputMost) {
        // Output past the limit is still read and counted, since a hook whose pipe filled up would
        // block.
        ++run.dropped;
        continue;
      }
      ++run.seen;
      if (c == '\n') {
        EmitLine(run, run.partial);
        run.partial.clear();
        run.lineCut = false;
      } else if (run.partial.size() < m_options.lineMost) {
        run.partial += c;
      } else {
        // The rest of an overlong line is dropped up to its newline: with lineMost 16, a line of
        // 20 bytes keeps 16 and is shown as cut.
        run.lineCut = true;
      }
    }
    if (all && reads > 4096) return;  // whoever still writes there is not ours any more
  }
}

void ResultHooks::EmitLine(const Run& run, std::string_view text) {
  // The sink is called on the hooks' thread with m_stateMutex not held; a slow sink delays all
  // hooks.
  if (!m_options.sink) return;
  std::string shown = ShownOutputText(text, m_options.lineMost);
  if (run.lineCut) shown += " [cut]";
  const RecordFacts& facts = run.record->facts;
  m_options.sink(OutputLine{OutputLine::Kind::kHookOutput, "hook " + run.name, facts.id, facts.slot,
                            facts.port, facts.serial, facts.result, std::move(shown)});
}

void ResultHooks::FinishRun(Run& run) {
  // The last line may have come without a newline.
  if (!run.partial.empty()) EmitLine(run, run.partial);
  run.partial.clear();
  if (run.dropped > 0 && m_options.sink) {
    const RecordFacts& facts = run.record->facts;
    m_options.sink(OutputLine{OutputLine::Kind::kHookOutput, "hook " + run.name, facts.id, facts.slot,
                              facts.port, facts.serial, facts.result,
                              "(" + std::to_string(run.dropped) + " more bytes of output left out)"});
  }
  std::string what;
  // Tested first, because a hook killed for time would otherwise be reported as killed by a
  // signal. Exit status 0 leaves the text empty, which means success.
  if (run.killedForTime) {
    what = "killed after its time limit of " + Seconds(m_options.timeLimit);
  } else if (WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0) {
    what = "exited with status " + std::to_string(WEXITSTATUS(run.status));
  } else if (WIFSIGNALED(run.status)) {
    what = std::string("killed by signal ") + std::to_string(WTERMSIG(run.status));
  }
  ++m_working.ended;
  if (!what.empty()) {
    ++m_working.failures;
    m_working.lastError = "hook " + run.name + " for record " + run.record->facts.id + ": " + what;
    m_working.lastFailure = std::chrono::system_clock::now();
    if (m_options.sink) {
      const RecordFacts& facts = run.record->facts;
      m_options.sink(OutputLine{OutputLine::Kind::kHookFailed, "hook " + run.name, facts.id, facts.slot,
                                facts.port, facts.serial, facts.result, what});
    }
  }
  // Lets StartRuns mark the record done in a later pass, once no other program of it runs.
  --run.record->running;
}

void ResultHooks::KillAll() {
  // Their records stay before the cursor: their hooks run again at the next start.
  for (auto& run : m_runs) {
    if (!run->ended) {
      // The whole group is killed, then the process is reaped, since dropping the run does not do
      // that.
      kill(-run->pid, SIGKILL);
      while (waitpid(run->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  m_runs.clear();
  m_records.clear();
}

void ResultHooks::Publish(bool passDone) {
  m_working.waiting = m_follower->Waiting();
  m_working.runningNow = m_runs.size();
  {
    const std::lock_guard lock(m_stateMutex);
    HookState next = m_working;
    // Taking over the old generation first means that only a real difference counts as a change;
    // it then goes up by one.
    next.generation = m_state.generation;
    if (!(next == m_state)) {
      ++next.generation;
      m_state = std::move(next);
    }
    // Counted even when nothing changed, as WaitUntilDone waits for the pass itself. The last
    // call, at the end of the thread, is not a pass.
    if (passDone) ++m_passesDone;
  }
  m_stateChanged.notify_all();
}

// One waiting record with its hook running gives "hooks: 1 record waiting, 1 running"; failures
// since the start are added with the latest reason.
std::string HooksText(const HookState& state) {
  std::string text = state.waiting == 0 ? "hooks: all run"
                                        : "hooks: " + std::to_string(state.waiting) + " record" +
                                              (state.waiting == 1 ? "" : "s") + " waiting, " +
                                              std::to_string(state.runningNow) + " running";
  if (state.failures > 0)
    text += "; " + std::to_string(state.failures) + " failed (last: " + state.lastError + ")";
  return text;
}

}  // namespace torv
