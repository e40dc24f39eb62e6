/*
 * Reduces a record line to a few bounded, showable strings and gives the hook and webhook threads
 * their retry delay, wake-up descriptor and SIGPIPE handling. ReadRecordFacts passes each string
 * it copies from the JSON through Field, and so through ShownOutputText, which does the cutting
 * and cleaning. BlockSigpipe must have run on a thread before ClearSigpipe can take a pending
 * signal off it.
 */
#include "station/outputs/result_output.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "station/records/record_id.h"
#include "station/records/update_record.h"

namespace torv {
namespace {

// Bytes, not characters: a text of three-byte characters keeps 85 of them (255 bytes), as a
// sequence is not split.
constexpr std::size_t kFieldMost = 256;

// A missing key and a value that is no string both come back as an empty string.
std::string Field(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return ShownOutputText(found->get_ref<const std::string&>(), kFieldMost);
}

// GRND_NONBLOCK fails rather than waits while the kernel's random pool is not ready; the clock
// then serves, which is enough to spread retries.
std::uint64_t JitterSeed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return seed;
}

}  // namespace

bool ReadRecordFacts(std::string_view line, RecordFacts& facts) {
  const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return false;
  facts = RecordFacts{};
  const std::string id = Field(object, "id");
  facts.id = IsUuidText(id) ? id : DerivedRecordId(line);
  const auto ok = object.find("ok");
  // A missing or non-boolean "ok" counts as failed.
  facts.result = ok != object.end() && ok->is_boolean() && ok->get<bool>() ? "ok" : "failed";
  // A refused unit (record format 3) is not ok, and says so; any other outcome word goes by "ok".
  const auto outcome = object.find("outcome");
  if (facts.result == "failed" && outcome != object.end() && outcome->is_string() &&
      outcome->get_ref<const std::string&>() == "refused") {
    facts.result = "refused";
  }
  facts.serial = Field(object, "serial");
  facts.slot = Field(object, "slot");
  facts.port = Field(object, "port");
  return true;
}

std::string ShownOutputText(std::string_view text, std::size_t most) {
  std::string shown;
  for (std::size_t at = 0; at < text.size() && shown.size() < most;) {
    std::size_t subpart = 0;
    const std::size_t length = Utf8Sequence(text, at, subpart);
    // A broken sequence becomes U+FFFD, three bytes; going on by at least one byte keeps the loop
    // from standing still.
    if (length == 0) {
      if (shown.size() + 3 > most) break;
      shown += "\xEF\xBF\xBD";
      at += std::max<std::size_t>(subpart, 1);
      continue;
    }
    const auto c = static_cast<unsigned char>(text[at]);
    // The second case is U+0080 to U+009F, which UTF-8 writes as C2 80 to C2 9F.
    const bool control = length == 1
                             ? (c < 0x20 || c == 0x7F)
                             : (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0);
    if (shown.size() + (control ? 1 : length) > most) break;
    if (control) {
      shown += ' ';
    } else {
      shown.append(text.substr(at, length));
    }
    at += length;
  }
  return shown;
}

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds most)
    : m_first(first), m_most(most), m_jitter(JitterSeed()) {}

std::chrono::milliseconds Backoff::Next() {
  ++m_failures;
  auto delay = m_first;
  // With 1 s and 60 s, the seventh failure in a row doubles to 64 s, is cut to 60 s and drawn from
  // 30 to 60 s.
  for (unsigned i = 1; i < m_failures && delay < m_most; ++i) delay *= 2;
  delay = std::min(delay, m_most);
  // Jitter, so that the stations of a line do not all come back at the same moment.
  std::uniform_int_distribution<long long> spread(delay.count() / 2, std::max<long long>(delay.count(), 0));
  return std::chrono::milliseconds(spread(m_jitter));
}

WakeFd::WakeFd() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
  if (m_fd >= 0) close(m_fd);
}

void WakeFd::Signal() {
  const std::uint64_t one = 1;
  // An eventfd only fails a write when its counter would overflow; it is still readable then.
  if (m_fd >= 0) [[maybe_unused]]
    const ssize_t n = write(m_fd, &one, sizeof one);
}

// One read sets the counter back to zero, however many signals came; with none it returns at once.
void WakeFd::Drain() {
  std::uint64_t count = 0;
  if (m_fd >= 0) [[maybe_unused]]
    const ssize_t n = read(m_fd, &count, sizeof count);
}

void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The zero timeout makes this a check, not a wait.
void ClearSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
  }
}

}  // namespace torv
