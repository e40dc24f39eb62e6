/*
 * Talks to systemd and journald, and tracks whether the program's loops still answer. Status texts
 * and journal values pass through Cut before they are sent, which mends and shortens them.
 * Heartbeats collects the time of each participant's last answer, and ServiceWatchdog asks a
 * callback whether all is alive before it feeds the watchdog. The test sender and the watchdog's
 * counters are shared by the whole process, the first under a mutex, the others as atomics.
 */
#include "app/station/service_link.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "text/outside_text.h"

namespace torv {
namespace {

// sd_notify gives more than 0 when the message was sent, 0 without a NOTIFY_SOCKET and less on
// failure. Its first argument, 0, keeps that variable set for later calls.
bool Notify(const std::string& assignment) { return sd_notify(0, assignment.c_str()) > 0; }

// Mended, with nothing in it that could reorder what journalctl shows, and cut at a character.
std::string Cut(std::string_view text) {
  std::string shown = ShowableText(text, SIZE_MAX);
  if (shown.size() > SERVICE_TEXT_MAX) {
    // Steps back while the first byte cut off continues a UTF-8 character. With a two-byte
    // character at bytes 255 and 256, `end` goes from 256 to 255 and the whole character is
    // dropped.
    std::size_t end = SERVICE_TEXT_MAX;
    while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0U) == 0x80U) --end;
    shown.resize(end);
  }
  return shown;
}

bool ParseUnsigned(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 but is refused
  // here because its end was not reached.
  return error == std::errc() && end == text.data() + text.size();
}

std::mutex g_senderMutex;  // guards g_sender
JournalSender g_sender;

bool SendToJournal(const std::vector<std::string>& items) {
  // The entries point into `items` without copying, so the strings must stay unchanged until the
  // send returns.
  std::vector<iovec> vector;
  vector.reserve(items.size());
  for (const std::string& item : items) {
    // sd_journal_sendv only reads the items.
    vector.push_back({const_cast<char*>(item.data()), item.size()});
  }
  return sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) == 0;
}

}  // namespace

bool NotifyReady() { return Notify("READY=1"); }

bool NotifyStopping() { return Notify("STOPPING=1"); }

std::string SanitizedStatus(std::string_view text) {
  std::string status = Cut(text);
  // Each control character becomes one space, so the length set by Cut still holds.
  for (char& c : status) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return status;
}

bool NotifyStatus(std::string_view text) { return Notify("STATUS=" + SanitizedStatus(text)); }

bool IsJournalStream(std::string_view journalStream, int fd) {
  const std::size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!ParseUnsigned(journalStream.substr(0, colon), device) ||
      !ParseUnsigned(journalStream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  // Both must match, since inode numbers repeat from one device to another.
  return status.st_dev == device && status.st_ino == inode;
}

bool UnderJournal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  return IsJournalStream(value, STDERR_FILENO) || IsJournalStream(value, STDOUT_FILENO);
}

std::vector<std::string> SlotJournalItems(int priority, std::string_view message,
                                          const SlotJournalFields& fields) {
  std::vector<std::string> items;
  items.push_back("MESSAGE=" + Cut(message));
  // A priority outside 0 to 7 is sent as LOG_INFO, so 9 becomes 6.
  items.push_back("PRIORITY=" +
                  std::to_string(priority < LOG_EMERG || priority > LOG_DEBUG ? LOG_INFO : priority));
  const std::pair<const char*, const std::string*> named[] = {{"TORV_SLOT=", &fields.slot},
                                                              {"TORV_PORT=", &fields.port},
                                                              {"TORV_SERIAL=", &fields.serial},
                                                              {"TORV_RESULT=", &fields.result},
                                                              {"TORV_RECORD_ID=", &fields.recordId}};
  for (const auto& [key, value] : named) {
    if (!value->empty()) items.push_back(key + Cut(*value));
  }
  return items;
}

bool JournalSlotEvent(int priority, std::string_view message, const SlotJournalFields& fields) {
  const std::vector<std::string> items = SlotJournalItems(priority, message, fields);
  JournalSender sender;
  {
    const std::lock_guard lock(g_senderMutex);
    // Copied under the lock and called after it, so a slow sender holds up no other thread and may
    // itself call SetJournalSenderForTests.
    sender = g_sender;
  }
  return sender ? sender(items) : SendToJournal(items);
}

void SetJournalSenderForTests(JournalSender sender) {
  const std::lock_guard lock(g_senderMutex);
  g_sender = std::move(sender);
}

std::string FirstServicePath(const char* value) {
  if (value == nullptr) return {};
  const std::string_view list(value);
  const std::string_view first = list.substr(0, list.find(':'));
  if (first.empty() || first.front() != '/' || first.size() > 4096) return {};
  return std::string(first);
}

ServiceDirs ServiceDirectories() {
  return {FirstServicePath(std::getenv("STATE_DIRECTORY")),
          FirstServicePath(std::getenv("CONFIGURATION_DIRECTORY"))};
}

void Heartbeats::Beat(const std::string& who) {
  const std::uint64_t now = m_clock.NowMs();
  const std::lock_guard lock(m_mutex);
  m_lastMs[who] = now;
}

void Heartbeats::Forget(const std::string& who) {
  // A Beat that comes after this adds the participant again, so its loop must have stopped beating
  // first.
  const std::lock_guard lock(m_mutex);
  m_lastMs.erase(who);
}

// An answer exactly `windowMs` old is still in time: with a window of 5000 at 20000, a beat at
// 15000 passes and one at 14999 is late. Names are appended to `late`, which is not cleared here,
// and without participants the answer is true.
bool Heartbeats::AllAnsweredWithin(std::uint64_t windowMs, std::vector<std::string>* late) {
  const std::uint64_t now = m_clock.NowMs();
  const std::lock_guard lock(m_mutex);
  bool all = true;
  for (const auto& [who, lastMs] : m_lastMs) {
    if (now - lastMs <= windowMs) continue;
    all = false;
    if (late != nullptr) late->push_back(who);
  }
  return all;
}

namespace {
// For /metrics, which the web server's thread reads.
std::atomic<bool> g_watchdogRuns{false};
std::atomic<std::uint64_t> g_feedsWithheld{0};
}  // namespace

std::optional<std::uint64_t> WatchdogFeedsWithheld() {
  // Keeps "no watchdog" apart from a count of 0, which means it runs and no feed was withheld.
  if (!g_watchdogRuns.load()) return std::nullopt;
  return g_feedsWithheld.load();
}

ServiceWatchdog::ServiceWatchdog(Clock& clock, std::function<bool()> alive)
    : m_clock(clock), m_alive(std::move(alive)), m_lastMs(clock.NowMs()) {
  std::uint64_t usec = 0;
  // Microseconds are rounded up to milliseconds, so 1500 gives 2 and even the shortest interval
  // stays above 0, which Enabled takes for no watchdog.
  if (sd_watchdog_enabled(0, &usec) > 0) m_intervalMs = (usec + 999) / 1000;
  if (Enabled()) g_watchdogRuns.store(true);
}

bool ServiceWatchdog::Tick() {
  if (!Enabled()) return false;
  const std::uint64_t now = m_clock.NowMs();
  // With an interval of 30000 ms a feed is due after 15000, which leaves the other half for a late
  // turn of the loop.
  if (now - m_lastMs < m_intervalMs / 2) return false;
  if (m_alive && !m_alive()) {
    // m_lastMs stays as it was, so the next Tick asks again at once; the counters therefore count
    // refused Ticks, not missed intervals.
    ++m_withheld;
    g_feedsWithheld.fetch_add(1);
    return false;
  }
  m_lastMs = now;
  if (!Notify("WATCHDOG=1")) return false;
  ++m_sent;
  return true;
}

}  // namespace torv
