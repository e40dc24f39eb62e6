// The station's web server piece by piece, and on loopback over a stand-in station whose views a
// test sets by hand: addresses and Host names, the JSON and metrics texts, security headers,
// read-only methods, request limits, slow and greedy clients, event streams and stopping.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/station/web/listen_address.h"
#include "app/station/web/station_json.h"
#include "app/station/web/station_metrics.h"
#include "app/station/web/station_web_server.h"
#include "support/http_probe.h"
#include "support/station_rig.h"

namespace torv {
namespace {

using namespace std::chrono_literals;
using test::ConnectLoopback;
using test::Exchange;
using test::Get;
using test::HostFor;
using test::ReadUntil;
using test::SendAll;

// Runs promtool on `text`; its verdict, and what it said.
bool PromtoolAccepts(const std::string& text, std::string& said) {
  char path[] = "/tmp/torv-metrics-XXXXXX";
  // mkstemp creates the file and opens it, and fills in the X's of `path`. Only the unique name is
  // wanted here, so the descriptor is closed and the stream below opens the file again by name.
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << text;
  // promtool's complaints are folded into its standard output, since popen hands back only that
  // stream, and `said` should hold them for the failure message.
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  const int status = pclose(pipe);
  std::remove(path);
  // Zero means that the shell ran and the command exited with 0. Where promtool is not installed
  // the shell exits with 127, which counts as not accepted.
  return status == 0;
}

// Counts the entries of the process's descriptor directory. The number includes ".", ".." and the
// descriptor opendir itself holds, so with only 0, 1 and 2 open it is 6, not 3. That surplus is
// the same on each call, so compare two results and don't read one as an exact count.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Builds a slot view whose port follows from its label: "A1" gives "1-1". The label needs at least
// one character, as substr(1) throws on an empty string.
SlotView View(std::string label, SlotState state, int progress = 0) {
  SlotView view;
  view.label = std::move(label);
  // Reads `view.label`, not `label`, which was moved from on the line before.
  view.port = "1-" + view.label.substr(1);
  view.state = state;
  view.progress = progress;
  view.identity = state == SlotState::kEmpty ? "" : "normal firmware";
  return view;
}

// A station's views set by hand.
class StandIn {
 public:
  StandIn() { m_views = {View("A1", SlotState::kReady), View("A2", SlotState::kEmpty)}; }
  // The callbacks capture `this`, so the StandIn must outlive any server that was given them. Each
  // takes the lock and returns a copy, because the test may change the views while the server asks
  // for them.
  WebSource Source() {
    WebSource source;
    source.views = [this] {
      const std::lock_guard lock(m_mutex);
      return m_views;
    };
    source.nowMs = [this] {
      const std::lock_guard lock(m_mutex);
      return m_now;
    };
    source.title = "bench-7";
    return source;
  }
  // Runs `change` under the lock, so a reader sees all of an edit or none of it. `change` must not
  // call the source's callbacks, as the mutex is not recursive. The clock moves one second per
  // change and otherwise stands still, so times in the tests don't depend on how fast they run.
  void Change(const std::function<void(std::vector<SlotView>&)>& change) {
    const std::lock_guard lock(m_mutex);
    change(m_views);
    m_now += 1000;
  }

 private:
  std::mutex m_mutex;
  std::vector<SlotView> m_views;
  std::uint64_t m_now = 100000;
};

// Short polling makes a change reach event streams quickly, while a heartbeat of a minute is
// longer than the waits in these tests. A ping therefore turns up only where a test shortens the
// heartbeat.
WebLimits QuickLimits() {
  WebLimits limits;
  limits.pollInterval = 20ms;
  limits.heartbeat = 60s;
  return limits;
}

class WebServerTest : public ::testing::Test {
 protected:
  // Starts the server on port 0, so the system picks a free port and tests can run side by side;
  // `port` then holds the real one. It returns void because the ASSERT macros need that.
  void Serve(WebLimits limits = QuickLimits()) {
    server = std::make_unique<StationWebServer>("", 0, station.Source(), limits);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
    port = server->Port();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // The pointer is null when a test ends before Serve has made the server.
    if (server) server->Stop();
  }

  // Declared before `server` so that it is destroyed after it: the server's callbacks point into
  // this object.
  StandIn station;
  std::unique_ptr<StationWebServer> server;
  std::uint16_t port = 0;
};

TEST(ListenAddress, ParsesPortsAndLiteralsOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    std::uint16_t port;
  };
  // A bare port means IPv4 loopback. An IPv6 address needs brackets, since "::1:8080" could be
  // read as an address alone, and an IPv4 address must not have them. Ports run from 1 to 65535,
  // and "localhost" is the one name taken.
  const Case cases[] = {
      {"8080", true, "127.0.0.1", 8080},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"localhost:9000", true, "127.0.0.1", 9000},
      {"[::1]:8080", true, "::1", 8080},
      {"[::]:65535", true, "::", 65535},
      {"192.168.1.20:8080", true, "192.168.1.20", 8080},
      {"0", false, "", 0},
      {"65536", false, "", 0},
      {"", false, "", 0},
      {"80a", false, "", 0},
      {"::1:8080", false, "", 0},
      {"[::1]", false, "", 0},
      {"station.example:8080", false, "", 0},
      {"300.1.1.1:80", false, "", 0},
      {"[127.0.0.1]:80", false, "", 0},
      {":8080", false, "", 0},
  };
  for (const Case& c : cases) {
    ListenAddress parsed;
    // Declared inside the loop so that each refused case has to write its own message; text left
    // from an earlier case can't satisfy the check below.
    std::string error;
    EXPECT_EQ(ParseListenAddress(c.text, parsed, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed.address, c.address) << c.text;
      EXPECT_EQ(parsed.port, c.port) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  ListenAddress parsed;
  std::string error;
  // A hundred digits fit no integer type, so this must be refused and not wrap round to some valid
  // port.
  EXPECT_FALSE(ParseListenAddress(std::string(100, '1'), parsed, error));
}

TEST(ListenAddress, LoopbackAddressesAndTheHostsTheyAnswerTo) {
  for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackAddress(address)) << address;
  for (const char* address : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "localhost", ""})
    EXPECT_FALSE(IsLoopbackAddress(address)) << address;

  const std::pair<const char*, bool> hosts[] = {
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"127.0.0.1:8080", true},
      {"[::1]:8080", true},
      {"localhost:8081", false},
      {"localhost", false},
      {"evil.example:8080", false},
      {"127.0.0.2:8080", false},
      {"localhost.evil.example:8080", false},
      {"", false},
      {"127.0.0.1:08080", true},
      {"127.0.0.1:", false},
      {"[::1]", false},
      {"localhost:8080:8080", false},
  };
  for (const auto& [host, ok] : hosts) EXPECT_EQ(IsLoopbackHost(host, 8080), ok) << host;
  // A Host without a port stands for port 80, which is why the same "localhost" is refused for
  // 8080 above and accepted here.
  EXPECT_TRUE(IsLoopbackHost("localhost", 80)) << "browsers leave out port 80";
  EXPECT_TRUE(IsLoopbackHost("[::1]", 80));
}

TEST(WebJson, DeviceTextIsMendedAndBounded) {
  EXPECT_EQ(ShowableText("Update OK!"), "Update OK!");
  EXPECT_EQ(ShowableText("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(ShowableText("a\xFFz"), "a\xEF\xBF\xBDz") << "a byte that starts nothing";
  EXPECT_EQ(ShowableText("a\xC3"), "a\xEF\xBF\xBD") << "a sequence cut short";
  // E2 announces three bytes and 82 is a valid second one, but "z" can't be the third. The two
  // bytes together become one U+FFFD, and "z" is read afresh and kept.
  EXPECT_EQ(ShowableText("\xE2\x82z"), "\xEF\xBF\xBDz")
      << "one U+FFFD for a maximal subpart, as in the records";
  // C0 never leads a sequence and AF is a lone continuation byte, so each is mended separately.
  EXPECT_EQ(ShowableText("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "overlong";
  // After ED the second byte may be at most 9F. A0 is over that, so ED stands alone, and A0 and 80
  // then follow as stray bytes: three replacements.
  EXPECT_EQ(ShowableText("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "a surrogate";
  // The limit covers the text kept and not the dots: four bytes plus "..." make seven.
  EXPECT_EQ(ShowableText("abcdef", 4), "abcd...");
  // The accented letter takes two bytes, and 2 + 2 is more than 3, so it is dropped whole.
  EXPECT_EQ(ShowableText("ab\xC3\xA9", 3), "ab...") << "never half a character";
}

TEST(WebJson, SlotAndSummaryFieldsAreStable) {
  // The fields are chosen to need care on the way out: a quote and a broken byte in the serial
  // number, and a line break inside a device text.
  SlotView view = View("A1", SlotState::kFailed, 60);
  view.serial = "SN\"7\xFF";
  view.texts = {"EEPROM write error!", "line\nbreak"};
  view.recordError = "disk full";
  view.startedMs = 1000;
  // With an end time set, the elapsed time is 43000 - 1000 = 42000 and the current time of 50000
  // passed below has no part in it.
  view.endedMs = 43000;
  view.updatesFailed = 1;
  // The whole string is compared, so a renamed, moved or added field fails here. "texts" keeps the
  // line break inside a text, while "shownTexts" uses the break as its separator and turns the
  // inner one into "?". The U+FFFD stands in an ordinary literal because raw strings don't
  // interpret \x escapes.
  EXPECT_EQ(SlotJson(view, 50000, true),
            R"({"label":"A1","port":"1-1","state":"failed","look":"failed","stateText":"FAILED",)"
            R"("device":"normal firmware","shownTexts":"EEPROM write error!\nline?break","progress":60,)"
            R"("identity":"normal firmware","serial":"SN\"7)"
            "\xEF\xBF\xBD"
            R"(","texts":["EEPROM write error!","line\nbreak"],"recordError":"disk full","elapsedMs":42000,)"
            R"("updatesOk":0,"updatesFailed":1,"lastOk":false,)"
            R"("next":"Unplug, then plug in again to retry, or press Retry.\n)"
            R"(NOT RECORDED: see the message at the top of the window."})");

  StationSummary summary;
  summary.station = "bench-7";
  summary.slots = 2;
  summary.updatesOk = 5;
  // The counts follow the order of the "states" object below: one slot empty and one updating, two
  // in all.
  summary.byState = {1, 0, 1, 0, 0, 0, 0};
  summary.perHourBasis = "5 so far";
  EXPECT_EQ(SummaryJson(summary),
            R"({"station":"bench-7","slots":2,"updatesOk":5,"updatesFailed":0,)"
            R"("states":{"empty":1,"ready":0,"updating":1,"recording":0,"ok":0,"failed":0,"busy":0},)"
            R"("perHour":null,"perHourBasis":"5 so far","finishedLastHour":0,"takingUpdates":true,)"
            R"("autoStart":true,"recordError":""})");
  // Until it is set, the number of waiting records is left out of the JSON altogether; an unset
  // hourly rate is written as null instead.
  summary.recordsWaiting = 3;
  summary.perHour = 40;
  const std::string json = SummaryJson(summary);
  EXPECT_NE(json.find(R"("perHour":40,)"), std::string::npos);
  EXPECT_NE(json.find(R"("recordsWaiting":3})"), std::string::npos);
}

TEST(WebMetrics, PromtoolAcceptsThemWithAwkwardLabels) {
  // The labels hold a quote, a backslash, a line break, a two-byte letter and an invalid byte, the
  // characters that a label value has to escape or mend.
  std::vector<SlotView> views = {View("A1", SlotState::kOk), View("B\"2\\\n", SlotState::kFailed),
                                 View("caf\xC3\xA9\xFF", SlotState::kUpdating)};
  views[0].updatesOk = 3;
  views[1].updatesFailed = 2;
  StationSummary summary;
  summary.byState = {0, 0, 1, 0, 1, 1, 0};
  DurationHistogram ok;
  DurationHistogram failed;
  // Histogram buckets are cumulative: of 4, 12.5 and 700 seconds, two are at most 20, all three
  // fall under +Inf, and the sum is 716.5.
  for (const double seconds : {4.0, 12.5, 700.0}) ok.Observe(seconds);
  failed.Observe(61);
  // The input holds pointers, so later changes to `summary` show in the next MetricsText call, and
  // what they point to must stay alive until then.
  MetricsInput input{&views, &summary, &ok, &failed, 2, ProcessStartSeconds(), nullptr};

  // The unset case has to come first, because the value stays set once the second pass has
  // assigned it.
  for (const bool waiting : {false, true}) {
    if (waiting) summary.recordsWaiting = 7;
    const std::string text = MetricsText(input);
    std::string said;
    EXPECT_TRUE(PromtoolAccepts(text, said)) << said << "\n" << text;
    // Unescaped, the expected label reads B\"2\\\n: the quote and the backslash each gain a
    // backslash, and the line break becomes a backslash and an n.
    EXPECT_NE(text.find("torv_station_updates_total{result=\"failed\",slot=\"B\\\"2\\\\\\n\"} 2"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("torv_station_update_duration_seconds_bucket{result=\"ok\",le=\"20\"} 2"),
              std::string::npos);
    EXPECT_NE(text.find("torv_station_update_duration_seconds_bucket{result=\"ok\",le=\"+Inf\"} 3"),
              std::string::npos);
    EXPECT_NE(text.find("torv_station_update_duration_seconds_sum{result=\"ok\"} 716.5"), std::string::npos);
    EXPECT_NE(text.find("torv_station_slots{state=\"updating\"} 1"), std::string::npos);
    // One check serves both passes: finding the line must agree with whether the value was set.
    EXPECT_EQ(text.find("torv_station_records_waiting 7") != std::string::npos, waiting) << "only when known";
  }
  // With a database: what reached it, and what never will from here.
  ForwarderState forwarding;
  forwarding.connected = true;
  forwarding.delivered = 12;
  forwarding.alreadyThere = 3;
  forwarding.rejected = 8;
  forwarding.skipped = 1;
  forwarding.unsentBytes = 2000;
  forwarding.cursorError = "cannot write";
  input.forwarding = &forwarding;
  const std::string text = MetricsText(input);
  std::string said;
  EXPECT_TRUE(PromtoolAccepts(text, said)) << said << "\n" << text;
  // The line breaks at both ends pin a whole line, so a value of 12 can't be matched by 120, nor a
  // name by its mention in a help line.
  for (const char* expected :
       {"\ntorv_station_database_connected 1\n", "\ntorv_station_records_delivered_total 12\n",
        "\ntorv_station_records_sent_again_total 3\n", "\ntorv_station_records_refused_total 8\n",
        "\ntorv_station_records_skipped_total 1\n", "\ntorv_station_records_unsent_bytes_total 2000\n",
        "\ntorv_station_records_cursor_failing 1\n"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << text;
  const double started = ProcessStartSeconds();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time and the current time are obtained separately, so a second of slack is allowed
  // between them.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 24 * 3600.0) << "this test process started today";
}

TEST_F(WebServerTest, ServesThePageApiAndMetricsWithSecurityHeaders) {
  Serve();
  struct Case {
    const char* path;
    const char* type;
    const char* cache;
  };
  // The page's own files may be stored but must be checked again before use, while the live data
  // must not be stored at all.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "no-cache"},
      {"/station.js", "text/javascript; charset=utf-8", "no-cache"},
      {"/station.css", "text/css; charset=utf-8", "no-cache"},
      {"/icon.svg", "image/svg+xml", "no-cache"},
      {"/api/v1/slots", "application/json", "no-store"},
      {"/api/v1/summary", "application/json", "no-store"},
      {"/metrics", "text/plain; version=0.0.4; charset=utf-8", "no-store"},
  };
  for (const Case& c : cases) {
    // Not const, because operator[] on the headers inserts a missing name. An absent header then
    // reads as empty and fails its comparison.
    test::HttpAnswer answer = Get(port, c.path);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.headers["content-type"], c.type) << c.path;
    EXPECT_EQ(answer.headers["cache-control"], c.cache) << c.path;
    const std::string policy = answer.headers["content-security-policy"];
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << c.path;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << c.path;
    // Matches both 'unsafe-inline' and 'unsafe-eval'.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << c.path;
    EXPECT_EQ(answer.headers["x-content-type-options"], "nosniff") << c.path;
    EXPECT_EQ(answer.headers["x-frame-options"], "DENY") << c.path;
    EXPECT_EQ(answer.headers["referrer-policy"], "no-referrer") << c.path;
    // Without this header a browser won't let scripts from other origins read the answer. count()
    // is used because operator[] would create the entry.
    EXPECT_FALSE(answer.headers.count("access-control-allow-origin")) << c.path;
  }
  EXPECT_EQ(Get(port, "/nothing").status, 404);
  EXPECT_EQ(Get(port, "/api/v1/slots?x=1").status, 200) << "a query changes nothing";

  const std::string page = Get(port, "/").body;
  EXPECT_NE(page.find("<script src=\"/station.js\""), std::string::npos);
  // The policy allows no inline script or style, so the page must have none.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  // This looks for a space followed by "on" anywhere in the page, so ordinary words such as "on"
  // or "one" in its text fail it too.
  EXPECT_EQ(page.find(" on"), std::string::npos) << "no inline event handlers";

  const std::string slots = Get(port, "/api/v1/slots").body;
  // rfind from position 0 finds a match only at the very start, so this checks how the answer
  // begins and leaves the later fields to the JSON tests.
  EXPECT_EQ(
      slots.rfind(
          R"({"slots":[{"label":"A1","port":"1-1","state":"ready","look":"ready","stateText":"READY")", 0),
      0U)
      << slots;
  EXPECT_NE(Get(port, "/api/v1/summary").body.find(R"("station":"bench-7","slots":2)"), std::string::npos);
}

TEST_F(WebServerTest, AnswersOnlyToLoopbackHostNames) {
  Serve();
  const std::string portText = std::to_string(port);
  for (const std::string& host :
       std::vector<std::string>{"localhost:" + portText, "127.0.0.1:" + portText, "[::1]:" + portText})
    EXPECT_EQ(Get(port, "/api/v1/summary", host).status, 200) << host;
  // A browser sends the name from the URL, so a foreign name that resolves to loopback still shows
  // here. A wrong port or a missing one is refused as well, since the server doesn't run on port
  // 80.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + portText, "localhost:1",
                                                          "localhost", "10.0.0.5:" + portText}) {
    test::HttpAnswer answer = Get(port, "/api/v1/summary", host);
    EXPECT_EQ(answer.status, 421) << host;
    // The refusal must not give away any of the station's data.
    EXPECT_EQ(answer.body.find("station"), std::string::npos) << host;
  }
  // HTTP/1.0 is used because it allows a request without a Host header, so the answer comes from
  // the Host rule itself.
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.0\r\n\r\n").status, 421) << "no Host at all";
}

TEST_F(WebServerTest, ChangesNothingAndTakesNoBodies) {
  Serve();
  const std::string host = "Host: " + HostFor(port) + "\r\n";
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT", "BREW"}) {
    // The length of zero says there is no body, so the refusal can only be about the method. BREW
    // shows that unknown methods are treated like the known ones.
    test::HttpAnswer answer = Exchange(
        port, std::string(method) + " /api/v1/slots HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.status, 405) << method;
    EXPECT_EQ(answer.headers["allow"], "GET, HEAD") << method;
  }
  test::HttpAnswer head = Exchange(port, "HEAD /api/v1/slots HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  test::HttpAnswer withBody =
      Exchange(port, "GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", true);
  EXPECT_EQ(withBody.status, 413);
  // The connection has to close, or the unread "hello" would be taken for the start of the next
  // request.
  EXPECT_TRUE(withBody.closed);
  // The chunked body is empty, so it is the announcement of a body that is refused and not its
  // size.
  EXPECT_EQ(
      Exchange(port, "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n").status,
      413);
}

TEST_F(WebServerTest, BoundsPathsHeadersAndRequestsPerConnection) {
  WebLimits limits = QuickLimits();
  limits.maxRequestsPerConnection = 3;
  Serve(limits);
  // The limit lies between these two lengths: the longer path is refused for its size, the shorter
  // one is looked up and not found.
  EXPECT_EQ(Get(port, "/" + std::string(2000, 'a')).status, 414);
  EXPECT_EQ(Get(port, "/" + std::string(1000, 'a')).status, 404);

  // Headers past the connection's memory: refused, and the connection closed.
  test::HttpAnswer huge = Exchange(
      port,
      "GET / HTTP/1.1\r\nHost: " + HostFor(port) + "\r\nX-Fill: " + std::string(64 * 1024, 'x') + "\r\n\r\n",
      true);
  // Any 4xx status will do; the test doesn't pin which one.
  EXPECT_GE(huge.status, 400);
  EXPECT_LT(huge.status, 500);
  EXPECT_TRUE(huge.closed);
  // The same bound reached with many small headers: 4000 of them come to about 43 kB.
  std::string many = "GET / HTTP/1.1\r\nHost: " + HostFor(port) + "\r\n";
  for (int i = 0; i < 4000; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
  EXPECT_GE(Exchange(port, many + "\r\n", true).status, 400);

  // Keep-alive: the third request on one connection is answered with "Connection: close".
  const int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/v1/summary HTTP/1.1\r\nHost: " + HostFor(port) + "\r\n\r\n";
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(SendAll(fd, request));
    bool closed = false;
    test::HttpAnswer answer = test::ParseAnswer(ReadUntil(fd, test::WholeAnswer, 5s, &closed));
    EXPECT_EQ(answer.status, 200) << i;
    // The count is tested first so that operator[] doesn't add the header to an answer without
    // one. The comparison with `i == 3` also checks that the first two answers don't announce a
    // close.
    EXPECT_EQ(answer.headers.count("connection") == 1 && answer.headers["connection"] == "close", i == 3)
        << i;
    EXPECT_FALSE(closed) << i;
  }
  bool closed = false;
  // The condition is never met, so the read ends only when the server closes or the time runs out,
  // and `closed` tells which.
  ReadUntil(
      fd, [](const std::string&) { return false; }, 2s, &closed);
  EXPECT_TRUE(closed);
  close(fd);
}

// A client that stops half-way through its headers, and one that never says anything, are closed
// after the idle time-out; others are served meanwhile. (One that trickles a byte at a time keeps
// its connection: the per-address and total connection limits are what bound that.)
TEST_F(WebServerTest, ClosesStalledAndSilentClientsWhileServingOthers) {
  WebLimits limits = QuickLimits();
  // One second lets both clients time out well within the five seconds waited for each below.
  limits.idleTimeoutSeconds = 1;
  Serve(limits);
  const int stalled = ConnectLoopback(port);
  const int silent = ConnectLoopback(port);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(silent, 0);
  // The blank line that ends the headers is never sent, so the request stays incomplete.
  ASSERT_TRUE(SendAll(stalled, "GET / HTTP/1.1\r\nHost: " + HostFor(port) + "\r\nX-Slow: "));
  EXPECT_EQ(Get(port, "/api/v1/summary").status, 200) << "others are served meanwhile";
  for (const int fd : {stalled, silent}) {
    bool closed = false;
    const std::string said = ReadUntil(
        fd, [](const std::string&) { return false; }, 5s, &closed);
    EXPECT_TRUE(closed);
    // The server may say something before it closes, but not a successful answer.
    EXPECT_EQ(said.find("200 OK"), std::string::npos);
    close(fd);
  }
  EXPECT_EQ(Get(port, "/api/v1/summary").status, 200);
}

TEST_F(WebServerTest, LimitsConnectionsPerAddressAndEventStreams) {
  WebLimits limits = QuickLimits();
  limits.maxConnectionsPerAddress = 4;
  limits.maxEventStreams = 2;
  Serve(limits);
  // Eight connections from one address: past four, each is closed at once.
  std::vector<int> greedy;
  for (int i = 0; i < 8; ++i) greedy.push_back(ConnectLoopback(port, "127.0.0.2"));
  int refused = 0;
  for (const int fd : greedy) {
    // The system can complete a connection before the server has looked at it, so a refusal may
    // show either as a failed connect or as a close soon afterwards. Connections the server keeps
    // stay silent for the 200 ms.
    bool closed = false;
    if (fd >= 0)
      ReadUntil(
          fd, [](const std::string&) { return false; }, 200ms, &closed);
    refused += fd < 0 || closed ? 1 : 0;
  }
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(Get(port, "/api/v1/summary").status, 200) << "another address is still served";
  for (const int fd : greedy) {
    if (fd >= 0) close(fd);
  }

  const std::string events = "GET /api/v1/events HTTP/1.1\r\nHost: " + HostFor(port) + "\r\n\r\n";
  std::vector<int> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(ConnectLoopback(port));
    ASSERT_TRUE(SendAll(streams.back(), events));
    // Waiting for the first state event makes sure that the server has set up the stream before
    // the streams are counted.
    const std::string first = ReadUntil(
        streams.back(),
        [](const std::string& data) { return data.find("event: state") != std::string::npos; }, 5s);
    EXPECT_NE(first.find("text/event-stream"), std::string::npos);
  }
  EXPECT_EQ(server->EventStreams(), 2U);
  test::HttpAnswer third = Exchange(port, events, true);
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.headers["retry-after"], "10");
  close(streams[0]);
  // A stream whose page went is noticed when events are written to it, and then makes room.
  int progress = 0;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        // Each attempt changes the progress so that there is something to write; the heartbeat is
        // too far off to help. The first write after the client has gone may still succeed, so
        // several can be needed. The remainder keeps the value between 0 and 99.
        station.Change([&](std::vector<SlotView>& views) { views[0].progress = ++progress % 100; });
        return server->EventStreams() == 1;
      },
      10s));
  close(streams[1]);
}

TEST_F(WebServerTest, EventStreamsCarryEveryChangeAndHeartbeats) {
  WebLimits limits = QuickLimits();
  limits.heartbeat = 300ms;
  Serve(limits);
  const int fd = ConnectLoopback(port);
  ASSERT_TRUE(SendAll(fd, "GET /api/v1/events HTTP/1.1\r\nHost: " + HostFor(port) + "\r\n\r\n"));
  std::string seen = ReadUntil(
      fd, [](const std::string& data) { return data.find("\"READY\"") != std::string::npos; }, 5s);
  // Tells the browser to wait two seconds before it reconnects.
  EXPECT_NE(seen.find("retry: 2000"), std::string::npos);
  EXPECT_NE(seen.find("event: state\ndata: {\"summary\":{\"station\":\"bench-7\""), std::string::npos)
      << seen;

  station.Change([](std::vector<SlotView>& views) {
    views[0].state = SlotState::kUpdating;
    views[0].progress = 40;
  });
  seen = ReadUntil(
      fd, [](const std::string& data) { return data.find("UPDATING 40 %") != std::string::npos; }, 5s);
  EXPECT_NE(seen.find("UPDATING 40 %"), std::string::npos);
  seen = ReadUntil(
      fd, [](const std::string& data) { return data.find("event: ping") != std::string::npos; }, 5s);
  EXPECT_NE(seen.find("event: ping\ndata: {}"), std::string::npos);
  EXPECT_EQ(seen.find("event: state"), std::string::npos) << "nothing changed: no new state";
  close(fd);
}

TEST(WebServer, StopEndsStreamsAndLeavesNoDescriptor) {
  StandIn station;
  // Counted before the server and the client sockets exist, and compared once both are gone.
  const std::size_t before = OpenDescriptors();
  std::vector<int> streams;
  {
    // The server lives in its own scope so that its destructor has run before the final count.
    // `station` is outside because it must outlive it.
    StationWebServer server("127.0.0.1", 0, station.Source(), QuickLimits());
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    for (int i = 0; i < 3; ++i) {
      streams.push_back(ConnectLoopback(server.Port()));
      SendAll(streams.back(), "GET /api/v1/events HTTP/1.1\r\nHost: " + HostFor(server.Port()) + "\r\n\r\n");
      ReadUntil(
          streams.back(), [](const std::string& d) { return d.find("event: state") != std::string::npos; },
          5s);
    }
    EXPECT_EQ(server.EventStreams(), 3U);
    server.Stop();
    EXPECT_EQ(server.EventStreams(), 0U);
  }
  // The clients' ends belong to this process as well, so they must be closed before descriptors
  // are counted. Each read first drains the events still buffered and then meets the close.
  for (const int fd : streams) {
    bool closed = false;
    ReadUntil(
        fd, [](const std::string&) { return false; }, 2s, &closed);
    EXPECT_TRUE(closed);
    close(fd);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(WebServer, StartSaysWhyItCannotListen) {
  StandIn station;
  StationWebServer first("", 0, station.Source(), QuickLimits());
  std::string error;
  ASSERT_TRUE(first.Start(error)) << error;
  // Takes the port that `first` is holding, which makes the failure certain without a fixed port
  // number.
  StationWebServer second("127.0.0.1", first.Port(), station.Source(), QuickLimits());
  EXPECT_FALSE(second.Start(error));
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(first.Port()) + ": Address already in use");
  StationWebServer bad("station.example", 8080, station.Source(), QuickLimits());
  EXPECT_FALSE(bad.Start(error));
  // `error` still held the previous message, so the exact match also shows that Start replaces the
  // text and doesn't append to it.
  EXPECT_EQ(error, "not an IP address: station.example");
}

}  // namespace
}  // namespace torv
