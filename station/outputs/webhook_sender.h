// The webhook sender: posts every record in the station's log to the line's receiver (an MES, say)
// as a signed webhook (the Standard Webhooks convention), in record order, on a thread of its own.
//
// Store and forward, as the database forwarder does: the sender follows the log from a cursor of
// its own (<log>.webhook-cursor) and moves it past a record once the receiver has taken it (2xx).
// A receiver that cannot be reached, answers slowly past the time-out, answers 5xx, 408 or 429, or
// redirects (never followed) gets the same record again later, after a capped, jittered back-off;
// any other 4xx is a refusal: said, counted, and the record is not sent again. Every record is sent
// at least once, in order; webhook-id is the record's id, so a receiver that de-duplicates by it
// keeps each once. The cursor is saved at most every quarter second, so a crash may send the last
// few records again.
//
// The client is libcurl: certificate and host checks on (the system's CAs, or a CA file), only
// http and https, no redirects followed, connect and total time-outs, and at most a little of an
// answer's body read (enough for a reason).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "station/outputs/log_follower.h"
#include "station/outputs/result_output.h"

namespace torv {

// Of an answer's body, at most this much is read; a longer one is cut off there.
inline constexpr std::size_t kMaxWebhookAnswer = std::size_t{16} * 1024;

struct WebhookOptions {
  std::string logPath;
  std::string url;         // http:// or https://
  std::string secretFile;  // see LoadWebhookSecret
  std::string caFile;      // empty: the system's CAs
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{15000};
  std::chrono::milliseconds retryFirst{1000};
  std::chrono::milliseconds retryMost{60000};
  std::chrono::milliseconds pollInterval{1000};
  OutputSink sink;  // refusals
};

struct WebhookState {
  bool running = false;
  std::uint64_t waiting = 0;         // records in the log the receiver has not yet taken
  std::uint64_t delivered = 0;       // taken (2xx) since Start
  std::uint64_t refused = 0;         // refused (4xx) since Start; not sent again
  std::uint64_t skipped = 0;         // lines that are no JSON object
  std::uint64_t failedAttempts = 0;  // in a row
  std::optional<std::chrono::system_clock::time_point> lastDelivery;
  std::string lastError;  // why records wait; empty once one went through
  std::string lastRefusal;
  std::string notice;
  std::string secretForm;  // "whsec_" or "raw": how the secret file was read
  std::uint64_t generation = 0;

  bool operator==(const WebhookState&) const = default;
};

// "webhook: all delivered", "webhook: 12 records waiting (answered 503)"; refusals counted.
std::string WebhookText(const WebhookState& state);

class WebhookSender {
 public:
  explicit WebhookSender(WebhookOptions options);
  ~WebhookSender();
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  // Checks the URL, reads the secret and the CA file, starts the thread; false with the reason.
  // A receiver that is down is no error here.
  bool Start(std::string& error);
  // Ends a request under way at once; the record is sent again at the next start.
  void Stop();
  void Wake();
  WebhookState State() const;
  // Waits until every record in the log when called is delivered or refused, at most `timeout`.
  bool WaitUntilDelivered(std::chrono::milliseconds timeout);

 private:
  enum class Outcome { kDelivered, kRefused, kRetry, kStopped };

  void Loop();
  void Deliver();
  Outcome Post(const std::string& id, const std::string& body, std::string& reason);
  void Wait();
  void SaveIfDue(bool now);
  void Publish(bool passDone);

  WebhookOptions m_options;
  std::string m_key;
  std::thread m_thread;
  WakeFd m_wake;
  WakeFd m_stop;
  std::atomic<bool> m_stopping{false};

  // Thread-only.
  void* m_curl = nullptr;
  std::unique_ptr<LogFollower> m_follower;
  std::optional<FollowedLine> m_current;
  Backoff m_backoff;
  std::chrono::steady_clock::time_point m_retryAt{};
  std::chrono::steady_clock::time_point m_lastSave{};
  WebhookState m_working;

  mutable std::mutex m_stateMutex;
  std::condition_variable m_stateChanged;
  WebhookState m_state;
  std::uint64_t m_passesStarted = 0;
  std::uint64_t m_passesDone = 0;
};

}  // namespace torv
