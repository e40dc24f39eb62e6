/*
 * Posts the log's records to one URL, signed, one at a time and in the follower's order, from a
 * single thread. Loop takes a line into m_current and Deliver posts it; a delivered, refused or
 * unreadable line is marked done, while one to be retried stays in m_current and holds back those
 * behind it. The thread keeps its figures in m_working without a lock, and Publish copies them to
 * m_state under m_stateMutex for other threads. The cursor is saved at intervals, so a crash can
 * cause records to be sent twice.
 */
#include "station/outputs/webhook_sender.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/hid_platform.h"
#include "station/outputs/webhook_signature.h"

namespace torv {
namespace {

constexpr std::chrono::milliseconds kSaveEvery(250);
// Of an answer's body, this much is kept for the reason shown.
constexpr std::size_t kReasonBytes = 200;

// libcurl's global set-up belongs to the process, not to one sender, so it runs once; a failure is
// remembered and not tried again.
std::once_flag g_curlInit;
bool g_curlReady = false;

struct Answer {
  std::string kept;
  std::size_t total = 0;
  bool cut = false;
};

std::size_t TakeAnswer(char* data, std::size_t size, std::size_t count, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  const std::size_t length = size * count;
  // Counts the bytes that are not kept too, so the limit holds for the whole body.
  answer.total += length;
  if (answer.kept.size() < kReasonBytes)
    answer.kept.append(data, std::min(length, kReasonBytes - answer.kept.size()));
  if (answer.total > kMaxWebhookAnswer) {
    // Enough of it: the status says what we need, the rest is not read.
    answer.cut = true;
    // Taking fewer bytes than offered makes libcurl end the transfer with CURLE_WRITE_ERROR; `cut`
    // lets Post tell this from a real failure.
    return 0;
  }
  return length;
}

// A non-zero return makes libcurl abort the transfer, so Stop need not wait out the total timeout.
int StopCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// A body that opens with a line break gives an empty text, and the reason then shows the status
// alone.
std::string FirstLine(const std::string& text) {
  const std::string line = text.substr(0, text.find_first_of("\r\n"));
  return ShownOutputText(line, kReasonBytes);
}

}  // namespace

// The back-off reads m_options, as `options` has been moved from; m_options must therefore stay
// declared before m_backoff.
WebhookSender::WebhookSender(WebhookOptions options)
    : m_options(std::move(options)), m_backoff(m_options.retryFirst, m_options.retryMost) {}

WebhookSender::~WebhookSender() { Stop(); }

bool WebhookSender::Start(std::string& error) {
  if (m_thread.joinable()) {
    error = "the webhook sender is running already";
    return false;
  }
  if (m_options.logPath.empty()) {
    error = "the webhook sender has no record log to follow";
    return false;
  }
  if (!CheckWebhookUrl(m_options.url, error)) return false;
  if (m_options.secretFile.empty()) {
    error = "--post-results needs --post-secret-file: every webhook is signed";
    return false;
  }
  std::string form;
  if (!LoadWebhookSecret(m_options.secretFile, m_key, form, error)) return false;
  if (!m_options.caFile.empty()) {
    // Opened only to report an unreadable file now; otherwise it would show up later as failed
    // posts, retried again and again.
    const int fd = open(m_options.caFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "the CA file " + m_options.caFile + " cannot be opened: " + SystemErrorText(errno);
      return false;
    }
    close(fd);
  }
  if (m_wake.Fd() < 0 || m_stop.Fd() < 0) {
    error = "the webhook sender cannot make its wake-up descriptors";
    return false;
  }
  std::call_once(g_curlInit, [] { g_curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!g_curlReady) {
    error = "libcurl cannot be set up";
    return false;
  }
  // Wait never drains m_stop, so a signal from an earlier Stop would still be there and make each
  // poll return at once.
  m_stop.Drain();
  m_wake.Drain();
  m_stopping.store(false);
  m_follower = std::make_unique<LogFollower>(m_options.logPath, m_options.logPath + ".webhook-cursor");
  m_current.reset();
  m_backoff.Reset();
  m_retryAt = {};
  m_working = WebhookState{};
  m_working.running = true;
  m_working.secretForm = form;
  {
    const std::lock_guard lock(m_stateMutex);
    // The generation goes on from the previous run, so a reader that compares numbers notices the
    // restart.
    const std::uint64_t generation = m_state.generation + 1;
    m_state = m_working;
    m_state.generation = generation;
  }
  try {
    m_thread = std::thread(&WebhookSender::Loop, this);
  } catch (const std::system_error& failure) {
    error = std::string("cannot start the webhook sender: ") + failure.what();
    const std::lock_guard lock(m_stateMutex);
    // m_state already said running; without this, WaitUntilDelivered would sit out its timeout for
    // a thread that does not exist.
    m_state.running = false;
    return false;
  }
  return true;
}

// The flag is set before the signal, so the woken thread finds it. Must not be called from the
// sink, which runs on the thread joined here.
void WebhookSender::Stop() {
  if (!m_thread.joinable()) return;
  m_stopping.store(true);
  m_stop.Signal();
  m_thread.join();
}

void WebhookSender::Wake() { m_wake.Signal(); }

WebhookState WebhookSender::State() const {
  const std::lock_guard lock(m_stateMutex);
  return m_state;
}

bool WebhookSender::WaitUntilDelivered(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(m_stateMutex);
  // A pass under way may have read the log before the caller's record was appended, so only the
  // next one counts: with 7 started and 6 done, this waits for the eighth to end.
  const std::uint64_t pass = m_passesStarted + 1;
  lock.unlock();
  Wake();
  lock.lock();
  const auto done = [&] { return m_passesDone >= pass && m_state.waiting == 0; };
  m_stateChanged.wait_until(lock, deadline, [&] { return done() || !m_state.running; });
  return m_state.running && done();
}

void WebhookSender::Loop() {
  BlockSigpipe();
  CURL* curl = curl_easy_init();
  m_curl = curl;
  if (curl == nullptr) {
    m_working.lastError = "libcurl cannot make a handle";
    m_working.running = false;
    // Publishing running = false releases waiters before their deadline.
    Publish(false);
    return;
  }
  std::string notice;
  m_follower->Load(notice);
  if (!notice.empty()) m_working.notice = notice;
  while (!m_stopping.load()) {
    {
      const std::lock_guard lock(m_stateMutex);
      // Counted before Refresh, so that a pass numbered after a waiter's call also reads the log
      // after it.
      ++m_passesStarted;
    }
    notice.clear();
    m_follower->Refresh(notice);
    if (!notice.empty()) m_working.notice = notice;
    if (!m_current) {
      FollowedLine line;
      if (m_follower->Next(line)) m_current = std::move(line);
    }
    // After an attempt the loop goes round without Wait, so a backlog goes out back to back; after
    // a failure m_retryAt lies ahead and the next pass waits.
    if (m_current && std::chrono::steady_clock::now() >= m_retryAt) {
      Deliver();
      SaveIfDue(false);
      Publish(true);
      continue;
    }
    // With no record in hand the cursor is saved at once, not at the next interval.
    SaveIfDue(!m_current);
    Publish(true);
    Wait();
  }
  SaveIfDue(true);
  curl_easy_cleanup(curl);
  m_curl = nullptr;
  m_working.running = false;
  Publish(false);
}

void WebhookSender::Deliver() {
  RecordFacts facts;
  // Such a line would fail the same way each time, so it is counted and passed over rather than
  // left to block the log.
  if (m_current->tooLong || !ReadRecordFacts(m_current->text, facts)) {
    ++m_working.skipped;
    m_follower->Done(*m_current);
    m_current.reset();
    return;
  }
  std::string reason;
  switch (Post(facts.id, m_current->text, reason)) {
    case Outcome::kDelivered:
      ++m_working.delivered;
      m_working.lastDelivery = std::chrono::system_clock::now();
      m_working.lastError.clear();
      m_backoff.Reset();
      m_follower->Done(*m_current);
      m_current.reset();
      break;
    // A refusal is final for the record, but the receiver did answer, so the error and the
    // back-off are cleared as after a delivery.
    case Outcome::kRefused:
      ++m_working.refused;
      m_working.lastRefusal = "record " + facts.id + ": " + reason;
      m_working.lastError.clear();
      m_backoff.Reset();
      if (m_options.sink) {
        m_options.sink(OutputLine{OutputLine::Kind::kWebhookRefused, "webhook", facts.id, facts.slot,
                                  facts.port, facts.serial, facts.result, reason});
      }
      m_follower->Done(*m_current);
      m_current.reset();
      break;
    // The record stays in m_current; the next attempt signs it again with a new time but the same
    // id, by which a receiver can tell a repeat.
    case Outcome::kRetry:
      m_working.lastError = reason;
      m_retryAt = std::chrono::steady_clock::now() + m_backoff.Next();
      break;
    // Neither done nor failed: the record is not marked, so the next start sends it again.
    case Outcome::kStopped:
      break;
  }
  m_working.failedAttempts = m_backoff.Failures();
}

WebhookSender::Outcome WebhookSender::Post(const std::string& id, const std::string& body,
                                           std::string& reason) {
  auto* curl = static_cast<CURL*>(m_curl);
  const std::int64_t timestamp = static_cast<std::int64_t>(std::time(nullptr));
  curl_slist* headers = nullptr;
  // The signature covers the same id, time and body that are sent, so none may be changed after
  // this. The empty "Expect:" keeps libcurl from asking for a 100-continue and waiting for it.
  const std::string lines[] = {"Content-Type: application/json", "webhook-id: " + id,
                               "webhook-timestamp: " + std::to_string(timestamp),
                               "webhook-signature: " + WebhookSignature(m_key, id, timestamp, body),
                               "Expect:"};
  for (const std::string& line : lines) {
    curl_slist* more = curl_slist_append(headers, line.c_str());
    // A failed append leaves the old list as it was, still ours to free.
    if (more == nullptr) {
      curl_slist_free_all(headers);
      reason = "out of memory";
      return Outcome::kRetry;
    }
    headers = more;
  }
  Answer answer;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, m_options.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which does not suit a threaded program. It then
  // leaves SIGPIPE to the caller, hence BlockSigpipe in Loop and ClearSigpipe below.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!m_options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_options.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.totalTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so it must live until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, TakeAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // Progress calls are off by default; without this StopCheck would not be called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StopCheck);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &m_stopping);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  const CURLcode result = curl_easy_perform(curl);
  // The handle lives on for the next record, but the header list and errorText do not, so its
  // pointers to them are taken back.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  ClearSigpipe();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (result == CURLE_ABORTED_BY_CALLBACK && m_stopping.load()) return Outcome::kStopped;
  // An answer cut by TakeAnswer has its status already and counts. A 200 whose transfer then
  // breaks off otherwise does not, and is retried.
  const bool answered = result == CURLE_OK || (result == CURLE_WRITE_ERROR && answer.cut);
  if (!answered || status < 100) {
    reason = std::string("no answer from the receiver: ") +
             (errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
    return Outcome::kRetry;
  }
  const std::string said = FirstLine(answer.kept);
  reason = "answered " + std::to_string(status) + (said.empty() ? "" : " (" + said + ")");
  if (status >= 200 && status < 300) return Outcome::kDelivered;
  if (status >= 300 && status < 400) {
    reason += ": a redirect, not followed (the URL must name the receiver itself)";
    return Outcome::kRetry;
  }
  // 400 or 404 gives the record up; 408 (timeout) and 429 (too many requests) may pass with time
  // and are retried, like a 503.
  if (status >= 400 && status < 500 && status != 408 && status != 429) return Outcome::kRefused;
  return Outcome::kRetry;
}

void WebhookSender::Wait() {
  auto wait = m_options.pollInterval;
  const auto now = std::chrono::steady_clock::now();
  // The cast drops fractions: 0.6 ms left would become 0 and spin, so 1 ms is added.
  if (m_current)
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(m_retryAt - now) +
                              std::chrono::milliseconds(1));
  if (m_follower->Dirty())
    wait =
        std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(m_lastSave + kSaveEvery - now) +
                           std::chrono::milliseconds(1));
  // A moment already past gives a negative wait, which poll would take as no time limit.
  wait = std::max(wait, std::chrono::milliseconds(0));
  pollfd fds[2] = {{m_stop.Fd(), POLLIN, 0}, {m_wake.Fd(), POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(wait.count())) > 0 && (fds[1].revents & POLLIN) != 0) m_wake.Drain();
}

void WebhookSender::SaveIfDue(bool now) {
  const auto at = std::chrono::steady_clock::now();
  if (!m_follower->Dirty() || (!now && at - m_lastSave < kSaveEvery)) return;
  std::string error;
  if (!m_follower->Save(error)) m_working.notice = error + " (records may be sent again after a restart)";
  // Moved on even when the save failed, so unforced attempts stay 250 ms apart.
  m_lastSave = at;
}

void WebhookSender::Publish(bool passDone) {
  m_working.waiting = m_follower->Waiting();
  {
    const std::lock_guard lock(m_stateMutex);
    WebhookState next = m_working;
    // Copied first, so that the comparison turns on the other fields and an unchanged state keeps
    // its number.
    next.generation = m_state.generation;
    if (!(next == m_state)) {
      ++next.generation;
      m_state = std::move(next);
    }
    // Counted under the same lock as the state, so a waiter sees the pass together with its
    // waiting count.
    if (passDone) ++m_passesDone;
  }
  m_stateChanged.notify_all();
}

// The last error shows only while records wait, for example "webhook: 2 records waiting (answered
// 503)"; refusals stay in the text after that.
std::string WebhookText(const WebhookState& state) {
  std::string text = state.waiting == 0 ? "webhook: all delivered"
                                        : "webhook: " + std::to_string(state.waiting) + " record" +
                                              (state.waiting == 1 ? "" : "s") + " waiting";
  if (state.waiting > 0 && !state.lastError.empty()) text += " (" + state.lastError + ")";
  if (state.refused > 0)
    text += "; " + std::to_string(state.refused) + " refused (last: " + state.lastRefusal + ")";
  return text;
}

}  // namespace torv
