// The station's link to systemd when it runs as torv-station.service: readiness, status and stop
// notices (sd_notify), a watchdog fed only while the station's loops answer, slot events as journal
// entries with fields of their own, and the directories the unit gives the station. Outside a
// service (no NOTIFY_SOCKET, no JOURNAL_STREAM, no directories set) every call does nothing and says
// so, so the same program runs by hand unchanged.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace torv {

// Longest STATUS= text and journal field value sent; longer ones are cut (device serials and
// texts are outside input).
inline constexpr std::size_t SERVICE_TEXT_MAX = 256;

// sd_notify with one assignment each. True when the service manager was told; false outside a
// service (no NOTIFY_SOCKET) or when the send failed.
bool NotifyReady();
bool NotifyStopping();
// STATUS=<text>, with control characters (a newline would start another assignment) turned into
// spaces and the text cut to SERVICE_TEXT_MAX bytes.
bool NotifyStatus(std::string_view text);
// The status text as NotifyStatus sends it (without "STATUS=").
std::string SanitizedStatus(std::string_view text);

// True when stderr or stdout is the journal stream systemd connected ($JOURNAL_STREAM is
// "DEVICE:INODE" of it). Then slot events go to the journal as entries of their own.
bool UnderJournal();
// The same test for one descriptor against a JOURNAL_STREAM value; false for a malformed value.
bool IsJournalStream(std::string_view journalStream, int fd);

// TORV_RESULT values.
inline constexpr std::string_view JOURNAL_RESULT_OK = "ok";
inline constexpr std::string_view JOURNAL_RESULT_FAILED = "failed";
inline constexpr std::string_view JOURNAL_RESULT_REFUSED = "refused";

// The fields of one slot event in the journal; empty ones are left out.
struct SlotJournalFields {
  std::string slot;      // TORV_SLOT: the slot's label
  std::string port;      // TORV_PORT: its USB port as sysfs names it
  std::string serial;    // TORV_SERIAL: the unit's USB serial number
  std::string result;    // TORV_RESULT: JOURNAL_RESULT_OK, JOURNAL_RESULT_FAILED, ...
  std::string recordId;  // TORV_RECORD_ID: the id of the unit's update record
};

// "KEY=value" items of one journal entry in the order sent: MESSAGE, PRIORITY, then the TORV_
// fields that are set. Values are mended as outside text is for showing (ShowableText) and cut to
// about SERVICE_TEXT_MAX bytes at a character.
std::vector<std::string> SlotJournalItems(int priority, std::string_view message,
                                          const SlotJournalFields& fields);

// Sends one entry (syslog priority LOG_ERR, LOG_INFO, ...) through sd_journal_sendv. True when
// journald took it.
bool JournalSlotEvent(int priority, std::string_view message, const SlotJournalFields& fields);
// Where JournalSlotEvent sends its items; tests put a recorder here. Null restores the journal.
using JournalSender = std::function<bool(const std::vector<std::string>& items)>;
void SetJournalSenderForTests(JournalSender sender);

// The unit's directories: $STATE_DIRECTORY and $CONFIGURATION_DIRECTORY (the first path where
// systemd lists several, colon-separated). Empty when not set or not an absolute path.
struct ServiceDirs {
  std::string state;
  std::string configuration;
};
ServiceDirs ServiceDirectories();
// The first absolute path of a colon-separated list, or empty.
std::string FirstServicePath(const char* value);

// Who must have answered for the watchdog to be fed: each participant (a slot loop, the device
// watcher) beats whenever it has answered; the check asks whether all of them did within a window.
// Thread-safe: participants beat from their own threads.
class Heartbeats {
 public:
  explicit Heartbeats(Clock& clock) : m_clock(clock) {}
  // Adds the participant (it counts as having answered now) or notes a new answer.
  void Beat(const std::string& who);
  // The participant is gone (a slot removed); it is no longer waited for.
  void Forget(const std::string& who);
  // True when every participant has beaten within the last `windowMs`; `late` gets those that
  // have not.
  bool AllAnsweredWithin(std::uint64_t windowMs, std::vector<std::string>* late = nullptr);

 private:
  Clock& m_clock;
  std::mutex m_mutex;  // guards m_lastMs
  std::map<std::string, std::uint64_t> m_lastMs;
};

// Feeds systemd's watchdog (WatchdogSec= in the unit) from the front-end's loop: Tick is called on
// every turn of the loop that reads the device watcher's events, so a stalled watcher stops the
// feeding as well; every half interval it asks `alive` and sends WATCHDOG=1 only when it says yes.
// Without a watchdog (WATCHDOG_USEC unset, or meant for another process) Tick does nothing.
// Feeds of the watchdog withheld in this process because a loop did not answer in time; none while
// no watchdog runs (not under systemd, or no WatchdogSec=).
std::optional<std::uint64_t> WatchdogFeedsWithheld();

class ServiceWatchdog {
 public:
  // Reads the interval through sd_watchdog_enabled.
  ServiceWatchdog(Clock& clock, std::function<bool()> alive);
  bool Enabled() const { return m_intervalMs > 0; }
  std::uint64_t IntervalMs() const { return m_intervalMs; }
  // Sends WATCHDOG=1 when half an interval has passed since the last send (or start) and `alive`
  // holds. True when it sent one. When `alive` says no, it asks again on the next Tick.
  bool Tick();
  std::uint64_t Sent() const { return m_sent; }
  std::uint64_t Withheld() const { return m_withheld; }

 private:
  Clock& m_clock;
  std::function<bool()> m_alive;
  std::uint64_t m_intervalMs = 0;
  std::uint64_t m_lastMs = 0;
  std::uint64_t m_sent = 0;
  std::uint64_t m_withheld = 0;
};

}  // namespace torv
