// The record forwarder: ships the station's update records from its local log (the outbox) to the
// line's PostgreSQL database, each record exactly once, on a thread of its own.
//
// It follows the JSON Lines log from a cursor kept beside it (<log>.cursor, see record_cursor.h),
// reads whole lines only (a line still being written waits), and sends them in order in batches,
// one transaction per batch, INSERT ... ON CONFLICT (id) DO NOTHING. Only once a batch is committed
// does the cursor move, written atomically and synced. So whatever fails between the insert and the
// cursor, the batch is sent again and the database keeps one row per record id: exactly once
// follows from the ids, not from timing. Lines written before records had ids get one derived from
// their bytes. Lines that are no JSON object are skipped and counted.
//
// When the database cannot be reached or refuses us, the forwarder tries again after a back-off
// (doubled per failure, capped, jittered) and the records wait in the log. A record the server
// refuses as data (its encoding cannot hold a character, say) is found by sending the batch one
// record at a time, and only that one is left out (counted, and kept in the log). Start, Wake and
// State never wait on the database or on the thread's work; Stop joins the thread, and
// WaitUntilForwarded waits as long as it is told.
//
// Rotation: when the log's path names a new file, the old one, still open by descriptor, is sent
// to its end before the new one is started, and it is watched a while longer for a record its
// writer was just putting there. The cursor names every file not yet finished by device and inode,
// so a restart finds a rotated file under its new name in the log's directory and finishes it
// first (a rotated file that was compressed or deleted before it was finished cannot be read; the
// state counts its bytes). One forwarder per log: the cursor is its alone.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "station/records/followed_log.h"
#include "station/records/record_cursor.h"
#include "station/records/record_database.h"
#include "station/records/record_row.h"

namespace torv {

// A line longer than this is no record of ours: skipped.
inline constexpr std::size_t kMaxForwardedLine = std::size_t{64} * 1024;
// One transaction takes at most this many records.
inline constexpr std::size_t kMaxForwardBatch = 2000;

struct ForwarderOptions {
  std::string logPath;
  // A libpq connection string or URI; empty: the PG* environment and service file alone.
  std::string conninfo;
  std::size_t batchSize = 500;  // records per transaction, 1 to kMaxForwardBatch
  DatabaseTimeouts timeouts;
  std::chrono::milliseconds retryFirst{500};  // the back-off after one failure
  std::chrono::milliseconds retryMost{60000};
  // How often the log is looked at when nobody calls Wake (records appended by another process,
  // a rotation, a server that came back).
  std::chrono::milliseconds pollInterval{1000};
};

struct ForwarderState {
  bool running = false;
  bool connected = false;
  bool stoppedForSchema = false;   // the database's schema is newer than ours: nothing is sent
  std::uint64_t linesWaiting = 0;  // whole lines in the log not yet confirmed in the database
  std::uint64_t bytesWaiting = 0;
  // Every line the forwarder has passed since Start is in exactly one of the four counts below.
  std::uint64_t delivered = 0;     // records this forwarder put into the database (new rows)
  std::uint64_t alreadyThere = 0;  // records sent again that the database had already (not delivered)
  std::uint64_t skipped = 0;       // lines that are no record (no JSON object, or too long)
  std::uint64_t rejected = 0;      // records the database refused as data; they stay in the log only
  std::string rejectedReason;      // the last such refusal, in the server's words, shortened
  // Bytes of rotated logs that went away before they were finished (compressed or deleted, or let
  // go as one too many): their records never reach the database from here.
  std::uint64_t unsentBytes = 0;
  // Why the cursor cannot be written; empty once it is. Meanwhile a restart sends records again (the
  // database keeps each once, but the work is done again).
  std::string cursorError;
  std::optional<std::chrono::system_clock::time_point> lastDelivery;
  std::uint64_t failedAttempts = 0;  // attempts failed in a row (connecting or sending)
  // Failures since Start, by kind: connecting, sending a batch, a schema newer than ours, a
  // connection lost while idle. (Records refused as data are `rejected`.)
  std::uint64_t connectErrors = 0;
  std::uint64_t sendErrors = 0;
  std::uint64_t schemaErrors = 0;
  std::uint64_t connectionsLost = 0;
  // The end time of the oldest record still waiting for the database; none while nothing waits or
  // when that line carries no readable time.
  std::optional<std::chrono::system_clock::time_point> oldestWaiting;
  // Why records wait: the last failure, in the server's own words, shortened; empty once an attempt
  // went through. Never holds a password.
  std::string lastError;
  // The last other thing worth knowing that does not stop forwarding (the log sent again from its
  // start, a schema to upgrade).
  std::string notice;
  std::uint64_t generation = 0;  // goes up with every change of the above

  bool operator==(const ForwarderState&) const = default;
};

// The forwarder's state in a line for people: "records: all in the database", "records: 3 waiting
// for the database (connection refused ...)", "records: not sent: the database's schema ...",
// followed by what was refused, skipped or never sent.
std::string ForwardingText(const ForwarderState& state);
// The lines a log of events (the headless station) prints when the state goes from `before` (null:
// nothing told yet) to `now`: the database reached, or not and why, records starting to wait,
// records refused or skipped, a rotated log lost, the cursor not written. Nothing for a change that
// is no news (one more record sent or waiting).
std::vector<std::string> ForwardingNews(const ForwarderState* before, const ForwarderState& now);
// The end of a run in a line: "records: 8 newly in the database in this run, 0 waiting", then what
// was sent again, refused, skipped or lost, each with its count.
std::string ForwardingSummary(const ForwarderState& state);

class RecordForwarder {
 public:
  explicit RecordForwarder(ForwarderOptions options);
  ~RecordForwarder();
  RecordForwarder(const RecordForwarder&) = delete;
  RecordForwarder& operator=(const RecordForwarder&) = delete;

  // Starts the thread. False with the reason when the options cannot work (no log path, a
  // connection string libpq cannot read) or the thread cannot be made. Reaching the database is the
  // thread's business: a database that is down is no error here.
  bool Start(std::string& error);
  // Stops the thread and closes the connection; records not yet sent stay in the log. Returns as
  // soon as the thread sees the stop: every wait of its own ends at once, and only a host-name
  // lookup inside libpq (which libpq does synchronously) can hold it, for the resolver's time-out.
  void Stop();
  // Stops the thread once it has done the step it is in (a batch being sent is finished, and
  // counted), waiting at most `grace` before stopping it as Stop does. Then State() is final.
  void Finish(std::chrono::milliseconds grace);
  // A record was appended: look at the log now rather than at the next poll. Never blocks.
  void Wake();
  // The published state, copied under a short lock.
  ForwarderState State() const;
  // Waits until everything in the log when it was called is in the database, at most `timeout`.
  // True when nothing waits; false on time-out or when forwarding stopped.
  bool WaitUntilForwarded(std::chrono::milliseconds timeout);

 private:
  struct Batch;

  void Run();
  void LoadCursor();
  void RefreshFiles();
  bool NextBatch(Batch& batch);
  void Send(Batch& batch);
  void Advance(const Batch& batch);
  void SaveCursor();
  void Connect();
  void ScheduleRetry(std::chrono::milliseconds least);
  void WaitForWork();
  void Publish(bool passDone);
  void FindOldestWaiting();

  // Where the oldest waiting line starts (file device, inode, offset), for which oldestWaiting was
  // last read.
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> m_oldestAt;
  ForwarderOptions m_options;
  std::thread m_thread;
  int m_wakeFd = -1;
  int m_stopFd = -1;
  std::atomic<bool> m_stopping{false};

  // Thread-only.
  RecordDatabase m_db;
  FollowedLog m_log;
  ForwarderState m_working;
  std::size_t m_oneByOne = 0;  // rows to send alone, to find the one the server refuses
  unsigned m_failures = 0;
  std::chrono::steady_clock::time_point m_retryAt{};
  std::uint64_t m_savedSeen = 0;  // m_log.Seen() when the cursor was last written
  std::chrono::steady_clock::time_point m_savedAt{};
  std::mt19937_64 m_jitter;

  mutable std::mutex m_stateMutex;
  std::condition_variable m_stateChanged;
  ForwarderState m_state;             // guarded by m_stateMutex
  std::uint64_t m_passesStarted = 0;  // guarded by m_stateMutex
  std::uint64_t m_passesDone = 0;     // guarded by m_stateMutex
};

}  // namespace torv
