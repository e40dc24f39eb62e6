/*
 * Follows a record log on a thread of its own and puts its lines into the database in batches, at
 * least once each, with the row ids keeping repeats single. Each pass of the loop looks at the log
 * files, connects when a retry is due, then either sends one batch or sleeps until there is
 * something to do. A file's offset and the saved cursor move only after the batch has been dealt
 * with, so a lost connection or a restart repeats lines rather than losing them. The thread works
 * on m_working without a lock and copies it to m_state under m_stateMutex, which other threads
 * read. The functions at the end turn two such snapshots, or one, into text for people.
 */
#include "station/records/record_forwarder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

namespace torv {
namespace {

// Checked before each line is added, so a batch can pass this by its last line.
constexpr std::size_t kMaxBatchBytes = std::size_t{8} * 1024 * 1024;

void Signal(int fd) {
  const std::uint64_t one = 1;
  // An eventfd only fails a write when its counter would overflow; it is still readable then.
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

// One read takes the whole count and sets it to zero, however many signals came before. The
// descriptors are non-blocking, so with no signal pending this returns at once.
void Drain(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

// Does not wait for the kernel's random pool early in boot; the clock will do, because the seed
// only spreads out retry times.
std::uint64_t JitterSeed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return seed;
}

}  // namespace

// What NextBatch read and Advance will take off the file. `file` is an index into m_log.Files(),
// so a batch must be finished with before the next RefreshFiles.
struct RecordForwarder::Batch {
  std::size_t file = 0;
  std::vector<RecordRow> rows;
  std::uint64_t end = 0;
  std::uint64_t lines = 0;  // whole lines it covers, skipped ones included
  std::uint64_t skipped = 0;
};

// m_db and m_log are built from m_options, not from the moved-from argument, so m_options must be
// declared before them. A failed eventfd leaves -1 here, which Start reports.
RecordForwarder::RecordForwarder(ForwarderOptions options)
    : m_options(std::move(options)),
      m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_db(m_options.conninfo, m_options.timeouts),
      m_log(m_options.logPath),
      m_jitter(JitterSeed()) {}

// The thread polls both descriptors, so it has to be joined before they are closed.
RecordForwarder::~RecordForwarder() {
  Stop();
  if (m_wakeFd >= 0) close(m_wakeFd);
  if (m_stopFd >= 0) close(m_stopFd);
}

// Can be called again after Stop or Finish: the counters and retry state of the earlier run are
// cleared before the new thread exists, so they need no lock apart from m_state.
bool RecordForwarder::Start(std::string& error) {
  if (m_thread.joinable()) {
    error = "the record forwarder is running already";
    return false;
  }
  if (m_options.logPath.empty()) {
    error = "the record forwarder has no record log to follow";
    return false;
  }
  if (!CheckConninfo(m_options.conninfo, error)) return false;
  if (m_wakeFd < 0 || m_stopFd < 0) {
    error = "the record forwarder cannot make its wake-up descriptors";
    return false;
  }
  // A batch size of 0 would let NextBatch take no line at all, and waiting records would never
  // move.
  m_options.batchSize = std::clamp<std::size_t>(m_options.batchSize, 1, kMaxForwardBatch);
  Drain(m_wakeFd);
  // Stop leaves this descriptor readable. Undrained, it would end the new run's first wait on the
  // server at once.
  Drain(m_stopFd);
  m_stopping.store(false);
  m_db.Close();
  m_oneByOne = 0;
  m_failures = 0;
  m_retryAt = {};
  m_savedSeen = 0;
  m_savedAt = {};
  m_working = ForwarderState{};
  m_working.running = true;
  {
    const std::lock_guard lock(m_stateMutex);
    // The generation goes on counting across runs, so an observer that remembers the last number
    // sees the restart as a change.
    const std::uint64_t generation = m_state.generation + 1;
    m_state = m_working;
    m_state.generation = generation;
  }
  try {
    m_thread = std::thread(&RecordForwarder::Run, this);
  } catch (const std::system_error& failure) {
    error = std::string("cannot start the record forwarder: ") + failure.what();
    const std::lock_guard lock(m_stateMutex);
    // The state published above already said running; without this, waiters would believe in a
    // thread that does not exist.
    m_state.running = false;
    ++m_state.generation;
    return false;
  }
  return true;
}

// The flag is set before the signal, so that whatever the signal interrupts finds m_stopping true
// afterwards. The descriptor is not drained, so later waits in this run end at once too. Unsent
// lines stay in the log for the next run.
void RecordForwarder::Stop() {
  if (!m_thread.joinable()) return;
  m_stopping.store(true);
  Signal(m_stopFd);
  m_thread.join();
}

// Gives the round trip under way up to `grace` to end by itself. It does not work off the backlog:
// the loop takes no further batch once the flag is set.
void RecordForwarder::Finish(std::chrono::milliseconds grace) {
  if (!m_thread.joinable()) return;
  // The loop ends at its next look at m_stopping; the stop descriptor, which would cut a round trip
  // short, is left alone for `grace`.
  m_stopping.store(true);
  Wake();
  {
    std::unique_lock lock(m_stateMutex);
    // Run's last Publish clears `running`, which ends this wait before the grace is up.
    m_stateChanged.wait_for(lock, grace, [&] { return !m_state.running; });
  }
  Stop();
}

void RecordForwarder::Wake() {
  if (m_wakeFd >= 0) Signal(m_wakeFd);
}

ForwarderState RecordForwarder::State() const {
  const std::lock_guard lock(m_stateMutex);
  return m_state;
}

// True when a pass begun after this call ended with no line waiting. Refused records and skipped
// lines no longer wait either, so true does not mean that each one is in the database. False on
// time-out or when the thread ends; a schema that is too new ends the wait early.
bool RecordForwarder::WaitUntilForwarded(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(m_stateMutex);
  // A pass that started before this call may have looked at the log before the caller's last record.
  const std::uint64_t pass = m_passesStarted + 1;
  // With pass 7 under way, m_passesStarted is 7 and the target is 8, so the end of pass 7 is not
  // enough.
  lock.unlock();
  Wake();
  lock.lock();
  const auto done = [&] { return m_passesDone >= pass && m_state.linesWaiting == 0; };
  m_stateChanged.wait_until(lock, deadline,
                            [&] { return done() || !m_state.running || m_state.stoppedForSchema; });
  return m_state.running && done();
}

// Body of the thread. From here until it is joined, only this thread touches m_db, m_log and
// m_working.
void RecordForwarder::Run() {
  LoadCursor();
  while (!m_stopping.load()) {
    {
      const std::lock_guard lock(m_stateMutex);
      // Counted before the log is looked at: WaitUntilForwarded relies on a pass with a higher
      // number seeing records written before its call.
      ++m_passesStarted;
    }
    RefreshFiles();
    // While records wait, the cursor keeps up with how much the log holds, so that a rotated file
    // lost before it was finished is known by how much it lacked (at most one poll behind).
    if (!m_db.Connected() && m_log.Seen() != m_savedSeen &&
        std::chrono::steady_clock::now() - m_savedAt >= m_options.pollInterval)
      SaveCursor();
    if (!m_db.Connected() && std::chrono::steady_clock::now() >= m_retryAt) Connect();
    // Connect can take as long as its deadline, and a stop may have cut it short.
    if (m_stopping.load()) break;
    Batch batch;
    if (m_db.Connected() && NextBatch(batch)) {
      Send(batch);
      Publish(true);
      // No sleep between batches, so a backlog is sent as fast as the database takes it. After a
      // failed send the connection is closed, and the next pass reaches WaitForWork unless a retry
      // is already due.
      continue;
    }
    Publish(true);
    WaitForWork();
  }
  m_db.Close();
  m_working.running = false;
  m_working.connected = false;
  // Not counted as a finished pass, but it still wakes those waiting for `running` to become
  // false.
  Publish(false);
}

// Derives the waiting totals from the files, then copies m_working out under the lock.
void RecordForwarder::Publish(bool passDone) {
  m_working.linesWaiting = 0;
  m_working.bytesWaiting = 0;
  for (const FollowedFile& file : m_log.Files()) {
    m_working.linesWaiting += file.lines;
    m_working.bytesWaiting += file.scanned - file.offset;
  }
  m_working.connected = m_db.Connected();
  m_working.failedAttempts = m_failures;
  FindOldestWaiting();
  {
    const std::lock_guard lock(m_stateMutex);
    ForwarderState next = m_working;
    // The published number is carried over first, so that the comparison turns on the contents: a
    // pass that changed nothing leaves generation 12 at 12.
    next.generation = m_state.generation;
    if (!(next == m_state)) {
      ++next.generation;
      m_state = std::move(next);
    }
    if (passDone) ++m_passesDone;
  }
  // Notified even when the state is the same, because m_passesDone may have moved and
  // WaitUntilForwarded depends on it.
  m_stateChanged.notify_all();
}

// Finds the end time of the line NextBatch would take next, the first unsent one of the first file
// with lines waiting.
void RecordForwarder::FindOldestWaiting() {
  const std::vector<FollowedFile>& files = m_log.Files();
  const auto first =
      std::find_if(files.begin(), files.end(), [](const FollowedFile& f) { return f.lines > 0; });
  if (first == files.end()) {
    m_oldestAt.reset();
    m_working.oldestWaiting.reset();
    return;
  }
  const auto where =
      std::make_tuple(std::uint64_t{first->device}, std::uint64_t{first->inode}, first->offset);
  if (m_oldestAt == where) return;
  // Remembered before the read, so a line that cannot be read or has no end time is not tried
  // again on each pass; oldestWaiting stays empty until the offset moves.
  m_oldestAt = where;
  // Read once per line that becomes the oldest, not on every look. A line longer than a record may
  // be is skipped when sent, and has no time here.
  m_working.oldestWaiting.reset();
  std::vector<char> buffer(kMaxForwardedLine + 1);
  const ssize_t n = ReadLogAt(first->fd, first->offset, buffer.data(), buffer.size());
  if (n <= 0) return;
  std::string_view line(buffer.data(), static_cast<std::size_t>(n));
  const std::size_t end = line.find('\n');
  if (end == std::string_view::npos) return;
  RecordRow row;
  if (!MakeRecordRow(line.substr(0, end), row)) return;
  const std::optional<std::string>& ended = row[RecordField::kEndedAt];
  if (!ended) return;
  // The row holds only a checked "YYYY-MM-DDTHH:MM:SS[.fraction]Z" there.
  const auto number = [&text = *ended](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm fields{};
  // For "2024-05-07T09:08:03Z" number(0, 4) is 2024, giving tm_year 124, and number(5, 2) is 5,
  // giving tm_mon 4, as tm counts years from 1900 and months from 0.
  fields.tm_year = number(0, 4) - 1900;
  fields.tm_mon = number(5, 2) - 1;
  fields.tm_mday = number(8, 2);
  fields.tm_hour = number(11, 2);
  fields.tm_min = number(14, 2);
  fields.tm_sec = number(17, 2);
  // The text is UTC, so timegm and not mktime, which would apply the station's time zone. A
  // fraction of a second is dropped.
  m_working.oldestWaiting = std::chrono::system_clock::from_time_t(timegm(&fields));
}

// An unreadable cursor is no reason to stop: the notice says so and the log is opened all the
// same. Bytes that Open reports as lost are added to the unsent count.
void RecordForwarder::LoadCursor() {
  LogCursor cursor;
  std::string error;
  if (!ReadCursor(CursorPath(m_options.logPath), cursor, error))
    m_working.notice = error + ": the log is sent again from its start (the database keeps each record once)";
  m_working.unsentBytes += m_log.Open(cursor);
}

void RecordForwarder::RefreshFiles() {
  const LogLook look = m_log.Refresh();
  // Truncated in place (copytruncate): its lines are sent again from the start; the ids keep the
  // database's rows single.
  if (look.truncated)
    m_working.notice = "the record log " + m_options.logPath +
                       " was truncated in place: it is sent again from its start (rotate it by renaming)";
  if (look.letGo > 0) {
    m_working.unsentBytes += look.letGoBytes;
    m_working.notice = "more than " + std::to_string(kCursorMaxFiles) +
                       " rotated record logs waited for the database: the oldest was let go";
  }
}

// Reads whole lines from the first file that has some waiting. It changes nothing in the file's
// entry, so if the send fails the next call returns the same lines. `buffer` holds the file's
// bytes from `bufferAt` on, and `position` is where the next unread line starts; the two must move
// in step.
bool RecordForwarder::NextBatch(Batch& batch) {
  const std::vector<FollowedFile>& files = m_log.Files();
  std::size_t index = 0;
  while (index < files.size() && files[index].lines == 0) ++index;
  if (index == files.size()) return false;
  const FollowedFile& file = files[index];
  batch = Batch{};
  batch.file = index;
  // After a refused batch, records go singly until m_oneByOne has counted down.
  const std::size_t limit = m_oneByOne > 0 ? 1 : m_options.batchSize;
  std::string buffer;
  std::uint64_t bufferAt = file.offset;
  std::uint64_t position = file.offset;
  std::size_t bytes = 0;
  // file.lines counts only lines still waiting in the part already scanned. Skipped lines do not
  // count towards `limit`, so a batch can cover more lines than it has rows.
  while (batch.rows.size() < limit && batch.lines < file.lines && bytes < kMaxBatchBytes) {
    const auto index0 = static_cast<std::size_t>(position - bufferAt);
    const std::size_t newline = buffer.find('\n', index0);
    if (newline == std::string::npos) {
      // Lines already taken are dropped and only the beginning of an unfinished one is kept, so
      // the buffer does not grow with the batch.
      buffer.erase(0, index0);
      bufferAt = position;
      if (buffer.size() > kMaxForwardedLine) {
        // No record of ours is this long: find where it ends, without keeping it.
        if (!FindLineEnd(file.fd, bufferAt + buffer.size(), file.scanned, position)) break;
        ++batch.lines;
        ++batch.skipped;
        // The buffer restarts empty at the line after the long one; keeping the old bytes would
        // break the link between bufferAt and the contents.
        buffer.clear();
        bufferAt = position;
        continue;
      }
      const std::uint64_t from = bufferAt + buffer.size();
      // Never reads beyond `scanned`: what the writer has added since is not in file.lines yet.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kLogReadChunk, file.scanned - from));
      if (want == 0) break;
      const std::size_t old = buffer.size();
      buffer.resize(old + want);
      const ssize_t n = ReadLogAt(file.fd, from, buffer.data() + old, want);
      // Lines gathered before a failed read still make a batch; the rest is tried again in a later
      // pass.
      if (n <= 0) {
        buffer.resize(old);
        break;
      }
      buffer.resize(old + static_cast<std::size_t>(n));
      continue;
    }
    const std::string_view line(buffer.data() + index0, newline - index0 + 1);
    RecordRow row;
    if (line.size() <= kMaxForwardedLine && MakeRecordRow(line, row)) {
      batch.rows.push_back(std::move(row));
    } else {
      ++batch.skipped;
    }
    ++batch.lines;
    bytes += line.size();
    // With bufferAt 1000 and the newline at index 49, the next line starts at 1050, which is index
    // 50 in the next round.
    position = bufferAt + newline + 1;
  }
  batch.end = position;
  // Lines, not rows: a batch of nothing but skipped lines must still reach Advance, or the
  // forwarder would stay in front of them.
  return batch.lines > 0;
}

// Every outcome either advances past the batch or leaves the offset alone so that its lines are
// read again.
void RecordForwarder::Send(Batch& batch) {
  if (batch.rows.empty()) {
    Advance(batch);
    return;
  }
  std::uint64_t inserted = 0;
  std::string error;
  const DatabaseResult result = m_db.Insert(batch.rows, 0, batch.rows.size(), m_stopFd, inserted, error);
  switch (result) {
    case DatabaseResult::kOk:
      // Keeps the unsigned subtraction below from wrapping. Of 100 rows with 97 new, 97 count as
      // delivered and 3 as already there.
      inserted = std::min<std::uint64_t>(inserted, batch.rows.size());
      m_working.delivered += inserted;
      m_working.alreadyThere += batch.rows.size() - inserted;
      m_working.lastDelivery = std::chrono::system_clock::now();
      m_working.lastError.clear();
      m_failures = 0;
      if (m_oneByOne > 0) --m_oneByOne;
      Advance(batch);
      break;
    case DatabaseResult::kRejected:
      // Send the batch's records one at a time to find the one refused; that one stays in the log
      // only, rather than holding up every record after it.
      if (batch.rows.size() > 1) {
        // With three rows of which the second is bad, this is 3. The first goes in (2), the second
        // is refused alone and passed over (1), the third goes in (0), and full batches resume.
        m_oneByOne = batch.rows.size();
      } else {
        ++m_working.rejected;
        m_working.rejectedReason = error;
        if (m_oneByOne > 0) --m_oneByOne;
        Advance(batch);
      }
      // Insert closed the connection, but the server did answer, so the next pass reconnects
      // without a delay.
      m_retryAt = {};
      break;
    case DatabaseResult::kFailed:
    case DatabaseResult::kSchemaTooNew:
      // The batch is not advanced. If the server had committed it before the connection broke,
      // sending it again only finds the ids there.
      ++(result == DatabaseResult::kFailed ? m_working.sendErrors : m_working.schemaErrors);
      m_working.lastError = error;
      ScheduleRetry(std::chrono::milliseconds(0));
      break;
    case DatabaseResult::kStopped:
      break;
  }
}

// Call only when the batch's rows are in the database, refused singly or skipped. A crash before
// the cursor is saved repeats the batch, whereas saving first could lose it.
void RecordForwarder::Advance(const Batch& batch) {
  FollowedFile& file = m_log.Files()[batch.file];
  file.offset = batch.end;
  file.lines -= batch.lines;
  m_working.skipped += batch.skipped;
  SaveCursor();
}

// A failure does not stop forwarding, since the offsets in memory go on. m_savedAt is set either
// way, so Run's extra saves come at most once per poll interval, while m_savedSeen is set only on
// success, so that they are tried again.
void RecordForwarder::SaveCursor() {
  std::string error;
  m_savedAt = std::chrono::steady_clock::now();
  if (WriteCursor(CursorPath(m_options.logPath), m_log.Cursor(), error)) {
    m_savedSeen = m_log.Seen();
    m_working.cursorError.clear();
  } else {
    m_working.cursorError = std::move(error);
  }
}

void RecordForwarder::Connect() {
  std::string error;
  switch (m_db.Connect(m_stopFd, error)) {
    case DatabaseResult::kOk:
      m_working.stoppedForSchema = false;
      if (!m_db.SchemaNotice().empty()) m_working.notice = m_db.SchemaNotice();
      // A refusal seen before stays until a batch goes through.
      if (m_log.Waiting() == 0) {
        m_working.lastError.clear();
        m_failures = 0;
      }
      break;
    case DatabaseResult::kSchemaTooNew:
      ++m_working.schemaErrors;
      m_working.stoppedForSchema = true;
      m_working.lastError = error;
      // Passing the longest delay as the least turns off both back-off and jitter here: a schema
      // that is too new will not change within seconds.
      ScheduleRetry(m_options.retryMost);
      break;
    case DatabaseResult::kFailed:
    case DatabaseResult::kRejected:
      ++m_working.connectErrors;
      m_working.lastError = error;
      ScheduleRetry(std::chrono::milliseconds(0));
      break;
    case DatabaseResult::kStopped:
      break;
  }
}

// Doubles the delay with each failure in a row, up to retryMost. With a first delay of 1 s and a
// most of 60 s, the third failure gives 4 s and the seventh 64 s, cut to 60 s; the wait is then
// drawn from 30 to 60 s. Doubling stops at the limit, so a long outage cannot overflow it.
void RecordForwarder::ScheduleRetry(std::chrono::milliseconds least) {
  ++m_failures;
  auto delay = m_options.retryFirst;
  for (unsigned i = 1; i < m_failures && delay < m_options.retryMost; ++i) delay *= 2;
  delay = std::min(delay, m_options.retryMost);
  // Jitter, so that the stations of a line do not all come back at the same moment.
  std::uniform_int_distribution<long long> spread(delay.count() / 2, std::max<long long>(delay.count(), 0));
  delay = std::max(least, std::chrono::milliseconds(spread(m_jitter)));
  m_retryAt = std::chrono::steady_clock::now() + delay;
}

// Sleeps until a stop, a wake, something from the server, a due retry or the poll interval,
// whichever is first. A Wake sent while a batch was under way is still in the eventfd, so it is
// not lost.
void RecordForwarder::WaitForWork() {
  auto wait = m_options.pollInterval;
  if (!m_db.Connected()) {
    const auto untilRetry =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_retryAt - std::chrono::steady_clock::now());
    // The cast cuts off part milliseconds, and the extra one keeps the loop from spinning just
    // before the retry is due. An overdue retry gives 0; one 2500 ms away with a poll interval of
    // 1000 ms gives 1000, so the log is still looked at during an outage.
    wait = std::clamp(untilRetry + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
  }
  const int socket = m_db.Socket();
  pollfd fds[3] = {{m_stopFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}, {socket, POLLIN, 0}};
  const int n = poll(fds, socket >= 0 ? 3 : 2, static_cast<int>(wait.count()));
  // A time-out and an interrupted poll are treated alike: the next pass looks at everything
  // anyway.
  if (n <= 0) return;
  if ((fds[1].revents & POLLIN) != 0) Drain(m_wakeFd);
  // Any event counts, as poll reports a hang-up or an error without being asked.
  if (socket >= 0 && fds[2].revents != 0) {
    std::string error;
    if (!m_db.CheckIdle(error)) {
      ++m_working.connectionsLost;
      m_working.lastError = error;
      ScheduleRetry(std::chrono::milliseconds(0));
    }
  }
}

namespace {

std::string Plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Where the database stands, in words; empty before the first attempt has ended.
std::string Standing(const ForwarderState& state) {
  // The order matters: a schema stop outranks waiting lines, and an error with nothing waiting
  // must be told before `connected` can claim that all is well.
  if (state.stoppedForSchema) return "records: not sent to the database: " + state.lastError;
  if (state.linesWaiting > 0) {
    std::string text = "records: " + std::to_string(state.linesWaiting) + " waiting for the database";
    if (!state.lastError.empty()) text += " (" + state.lastError + ")";
    return text;
  }
  if (!state.lastError.empty())
    return "records: none waiting, but the database cannot take them now (" + state.lastError + ")";
  if (state.connected) return "records: all in the database";
  return {};
}

std::string RejectedText(const ForwarderState& state) {
  return Plural(state.rejected, "record", "records") +
         " refused by the database, kept in the log only (last: " + state.rejectedReason + ")";
}

std::string SkippedText(const ForwarderState& state) {
  return Plural(state.skipped, "line", "lines") + " of the log skipped: no record";
}

std::string UnsentText(const ForwarderState& state) {
  return std::to_string(state.unsentBytes) +
         " bytes of rotated logs never sent: compressed, deleted or let go before they were finished";
}

std::string CursorText(const ForwarderState& state) {
  return "the cursor cannot be written (" + state.cursorError + "): a restart sends the records again";
}

// The topic of the standing line: it changes when the database is reached, lost, refuses anew, or
// records start to wait while it cannot take them; not with every record.
std::string StandingTopic(const ForwarderState& state) {
  // The number of waiting lines is left out on purpose: going from 5 to 500 waiting is the same
  // topic, so ForwardingNews adds no line for it.
  if (state.stoppedForSchema) return "schema " + state.lastError;
  if (!state.lastError.empty())
    return std::string(state.linesWaiting > 0 ? "waiting " : "none ") + state.lastError;
  if (state.connected) return "reached";
  return {};
}

}  // namespace

// The whole state in one line. Counters that are zero add nothing, so the usual text is only the
// standing.
std::string ForwardingText(const ForwarderState& state) {
  std::string text = Standing(state);
  if (text.empty()) text = state.running ? "records: connecting to the database" : "records: none waiting";
  if (state.rejected > 0) text += "; " + RejectedText(state);
  if (state.skipped > 0) text += "; " + SkippedText(state);
  if (state.unsentBytes > 0) text += "; " + UnsentText(state);
  if (!state.cursorError.empty()) text += "; " + CursorText(state);
  return text;
}

// Lines for what changed between two snapshots. Without an earlier one, `now` is compared with an
// empty state, so whatever has already happened is told once.
std::vector<std::string> ForwardingNews(const ForwarderState* before, const ForwarderState& now) {
  static const ForwarderState kNothing;
  const ForwarderState& was = before != nullptr ? *before : kNothing;
  std::vector<std::string> lines;
  if (const std::string topic = StandingTopic(now); !topic.empty() && topic != StandingTopic(was)) {
    lines.push_back(
        now.connected && now.lastError.empty() && !now.stoppedForSchema
            ? "records: the database is reached" +
                  (now.linesWaiting > 0 ? ", " + std::to_string(now.linesWaiting) + " to send" : "")
            : Standing(now));
  }
  // The line gives the total, not the difference: going from 2 to 5 refused says 5. After a
  // restart the counters are lower and nothing is said until they pass the older snapshot's.
  if (now.rejected > was.rejected) lines.push_back("records: " + RejectedText(now));
  if (now.skipped > was.skipped) lines.push_back("records: " + SkippedText(now));
  if (now.unsentBytes > was.unsentBytes) lines.push_back("records: " + UnsentText(now));
  if (now.cursorError != was.cursorError)
    lines.push_back(now.cursorError.empty() ? "records: the cursor is written again"
                                            : "records: " + CursorText(now));
  if (!now.notice.empty() && now.notice != was.notice) lines.push_back("records: " + now.notice);
  return lines;
}

// Meant for the end of a run: the counts start from zero at each Start. An error is given only if
// it left records waiting or the schema stopped the sending.
std::string ForwardingSummary(const ForwarderState& state) {
  std::string text = "records: " + std::to_string(state.delivered) + " newly in the database in this run";
  if (state.alreadyThere > 0)
    text += " (" + std::to_string(state.alreadyThere) + " sent again were there already)";
  text += ", " + std::to_string(state.linesWaiting) + " waiting";
  if (state.stoppedForSchema || (!state.lastError.empty() && state.linesWaiting > 0))
    text += " (" + state.lastError + ")";
  if (state.rejected > 0) text += "; " + RejectedText(state);
  if (state.skipped > 0) text += "; " + SkippedText(state);
  if (state.unsentBytes > 0) text += "; " + UnsentText(state);
  if (!state.cursorError.empty()) text += "; " + CursorText(state);
  return text;
}

}  // namespace torv
