// The station's web server piece by piece, and on loopback over a stand-in station whose views a
// test sets by hand: addresses and Host names, the JSON and metrics texts, security headers,
// read-only methods, request limits, slow and greedy clients, event streams and stopping.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/station/web/listen_address.h"
#include "app/station/web/record_history.h"
#include "app/station/web/station_json.h"
#include "app/station/web/station_metrics.h"
#include "app/station/web/station_web_server.h"
#include "station/records/update_record.h"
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
using test::TempDir;

// Runs promtool on `text`; its verdict, and what it said.
bool PromtoolAccepts(const std::string& text, std::string& said) {
  // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
  char path[] = "/tmp/torv-metrics-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  // The unnamed stream closes at the end of the statement, so the text is on disk before the shell
  // opens the file.
  std::ofstream(path) << text;
  // 2>&1 sends promtool's complaints down the same pipe, which is how they reach said and the
  // test's failure message.
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  const int status = pclose(pipe);
  std::remove(path);
  return status == 0;
}

// Counts the entries of /proc/self/fd. The number includes ".", ".." and the descriptor of the
// directory being read, so it is 3 above the true count; that cancels out when two results are
// compared, which is its one use here.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Builds a slot view for the tests. The port is made from the label by dropping its first
// character, so "A1" gives "1-1"; an empty label would make substr throw. An empty slot gets no
// identity.
SlotView View(std::string label, SlotState state, int progress = 0) {
  SlotView view;
  view.label = std::move(label);
  view.port = "1-" + view.label.substr(1);
  view.state = state;
  view.progress = progress;
  view.identity = state == SlotState::kEmpty ? "" : "normal firmware";
  return view;
}

// A station's views set by hand.
class StandIn {
 public:
  // One ready and one empty slot: the tests that read "slots":2 or a first slot A1 in state ready
  // count on this start.
  StandIn() { m_views = {View("A1", SlotState::kReady), View("A2", SlotState::kEmpty)}; }
  // Returns a source whose state function reads this object through its pointer, so the StandIn
  // must outlive the server that was given the source.
  WebSource Source() {
    WebSource source;
    source.state = [this] {
      // The server may ask while a test is inside Change, so both take the lock and a state is
      // never half changed.
      const std::lock_guard lock(m_mutex);
      StationState state;
      state.views = m_views;
      state.nowMs = m_now;
      // Two clocks go out together: nowMs is the station's own count of milliseconds, takenAt the
      // wall-clock time.
      state.takenAt = std::chrono::system_clock::now();
      // Counted from the views on each call, so a test that edits the views never has to keep the
      // totals in step.
      for (const SlotView& view : m_views) ++state.byState[SlotStateIndex(view.state)];
      return state;
    };
    source.title = "bench-7";
    return source;
  }
  // Runs the edit under the lock and then moves the station's clock on by one second. The edit
  // must not call Change or the source's state function: the mutex is not recursive.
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

// A 20 ms poll makes changes show up quickly, and a 60 s heartbeat keeps pings out of tests that
// do not ask for them.
WebLimits QuickLimits() {
  WebLimits limits;
  limits.pollInterval = 20ms;
  limits.heartbeat = 60s;
  return limits;
}

class WebServerTest : public ::testing::Test {
 protected:
  void Serve(WebLimits limits = QuickLimits()) {
    server = std::make_unique<StationWebServer>("", 0, station.Source(), limits);
    std::string error;
    // A failed ASSERT here leaves Serve but not the test that called it; the test goes on with
    // port still 0.
    ASSERT_TRUE(server->Start(error)) << error;
    port = server->Port();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // Runs after a failed ASSERT in the test too. The pointer is null in a test that never made a
    // server.
    if (server) server->Stop();
  }

  // Declared before server so that it is destroyed after it: the server's source reads from this
  // object.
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
  // A bare port means 127.0.0.1. An IPv6 address needs brackets, because "::1:8080" is itself a
  // valid IPv6 address and would leave the port in doubt. Ports run from 1 to 65535, so 0 and
  // 65536 are the nearest values refused.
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
    std::string error;
    EXPECT_EQ(ParseListenAddress(c.text, parsed, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed.address, c.address) << c.text;
      EXPECT_EQ(parsed.port, c.port) << c.text;
    } else {
      // A refusal has to come with a reason, so that the user can be told what was wrong.
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  ListenAddress parsed;
  std::string error;
  // A hundred digits are more than any integer type holds: the number must be refused, not wrapped
  // round to a port.
  EXPECT_FALSE(ParseListenAddress(std::string(100, '1'), parsed, error));
}

TEST(ListenAddress, LoopbackAddressesAndTheHostsTheyAnswerTo) {
  for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackAddress(address)) << address;
  // "localhost" is false here because this function takes address literals; as a Host header it is
  // accepted below.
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
  EXPECT_TRUE(IsLoopbackHost("localhost", 80)) << "browsers leave out port 80";
  EXPECT_TRUE(IsLoopbackHost("[::1]", 80));
}

TEST(ListenAddress, HostNamesAllowedBesideLoopback) {
  // One name and one address, so that the table can show an address let in by the list although
  // the server listens on another.
  const std::vector<std::string> allowed = {"station-7.line.example", "10.1.2.3"};
  struct Case {
    const char* host;
    const char* listen;
    bool ok;
  };
  // Each row is a Host header, the address listened on and the verdict. An address literal passes
  // when it is the one listened on, or when the server listens on all addresses of that kind; a
  // name other than localhost passes only through the allowed list. "[fe80::0:1]" matches
  // "fe80::1", so addresses are compared by value and not as text.
  const Case cases[] = {
      {"localhost:8080", "192.168.1.20", true},
      {"192.168.1.20:8080", "192.168.1.20", true},
      {"192.168.1.21:8080", "192.168.1.20", false},
      {"192.168.1.20:8081", "192.168.1.20", false},
      {"station-7.line.example:8080", "192.168.1.20", true},
      {"STATION-7.Line.Example:8080", "127.0.0.1", true},
      {"station-7.line.example", "127.0.0.1", false},
      {"station-7.line.example.evil.example:8080", "192.168.1.20", false},
      {"evil.example:8080", "0.0.0.0", false},
      {"10.1.2.3:8080", "192.168.1.20", true},
      {"10.9.9.9:8080", "0.0.0.0", true},
      {"[fe80::1]:8080", "::", true},
      {"[fe80::0:1]:8080", "fe80::1", true},
      {"[fe80::2]:8080", "fe80::1", false},
      {"[fe80::1]:8080", "192.168.1.20", false},
      {"", "0.0.0.0", false},
      {":8080", "0.0.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAllowedHost(c.host, 8080, c.listen, allowed), c.ok) << c.host;
  // The same name without a port is refused for port 8080 in the table above.
  EXPECT_TRUE(IsAllowedHost("station-7.line.example", 80, "0.0.0.0", allowed)) << "port 80 goes unsaid";

  // The second value is the form that is kept, in lower case; nullptr marks a name that must be
  // refused. A port, a bare IPv6 address, an empty label, a hyphen at either end and bytes outside
  // ASCII are each turned down.
  const std::pair<const char*, const char*> names[] = {
      {"Station-7.Line.Example", "station-7.line.example"},
      {"10.1.2.3", "10.1.2.3"},
      {"[FE80::1]", "[fe80::1]"},
      {"localhost", "localhost"},
      {"station:8080", nullptr},
      {"-station", nullptr},
      {"station-", nullptr},
      {"a..b", nullptr},
      {"", nullptr},
      {"fe80::1", nullptr},
      {"sta tion", nullptr},
      {"st\xC3\xA4tion", nullptr},
  };
  for (const auto& [text, lower] : names) {
    std::string name;
    std::string error;
    EXPECT_EQ(ParseListenHostName(text, name, error), lower != nullptr) << text;
    if (lower != nullptr) {
      EXPECT_EQ(name, lower);
    }
  }
  std::string name;
  std::string error;
  // 254 characters are one more than a host name may have.
  EXPECT_FALSE(ParseListenHostName(std::string(254, 'a'), name, error));
  // The whole name has 69 characters, well within the limit, so only the rule for a single label
  // can refuse it.
  EXPECT_FALSE(ParseListenHostName(std::string(64, 'a') + ".line", name, error)) << "a label is at most 63";
}

// Text from a device may hold any bytes, while JSON must be valid UTF-8: each broken piece becomes
// U+FFFD (EF BF BD) and the good characters round it stay.
TEST(WebJson, DeviceTextIsMendedAndBounded) {
  EXPECT_EQ(ShowableText("Update OK!"), "Update OK!");
  EXPECT_EQ(ShowableText("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(ShowableText("a\xFFz"), "a\xEF\xBF\xBDz") << "a byte that starts nothing";
  EXPECT_EQ(ShowableText("a\xC3"), "a\xEF\xBF\xBD") << "a sequence cut short";
  EXPECT_EQ(ShowableText("\xE2\x82z"), "\xEF\xBF\xBDz")
      << "one U+FFFD for a maximal subpart, as in the records";
  EXPECT_EQ(ShowableText("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "overlong";
  // After ED a valid second byte goes no higher than 9F, so A0 does not continue the sequence.
  // Each of the three bytes is then an error of its own and gets its own mark.
  EXPECT_EQ(ShowableText("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "a surrogate";
  EXPECT_EQ(ShowableText("abcdef", 4), "abcd...");
  // The limit counts bytes: the third one is the first half of a two-byte character, so the cut
  // moves back to two bytes before the dots are added.
  EXPECT_EQ(ShowableText("ab\xC3\xA9", 3), "ab...") << "never half a character";
}

TEST(WebJson, SlotAndSummaryFieldsAreStable) {
  SlotView view = View("A1", SlotState::kFailed, 60);
  // A quote, which JSON must escape, and a byte that is not UTF-8, which becomes U+FFFD in the
  // expected text.
  view.serial = "SN\"7\xFF";
  // In shownTexts a line break separates one text from the next, so the break inside the second
  // text is shown as "?"; the texts list keeps it, escaped.
  view.texts = {"EEPROM write error!", "line\nbreak"};
  view.recordError = "disk full";
  view.startedMs = 1000;
  // The update has ended, so elapsedMs is 43000 - 1000 = 42000; the current time of 50000 passed
  // below plays no part.
  view.endedMs = 43000;
  view.updatesFailed = 1;
  // The whole object is compared, so a renamed, moved or added field fails here. The U+FFFD bytes
  // stand in an ordinary literal between the raw ones, because a raw literal does not read
  // escapes.
  EXPECT_EQ(
      SlotJson(view, 50000, true),
      R"({"label":"A1","port":"1-1","state":"failed","look":"failed","stateText":"FAILED",)"
      R"("device":"normal firmware","shownTexts":"EEPROM write error!\nline?break","progress":60,)"
      R"("identity":"normal firmware","serial":"SN\"7)"
      "\xEF\xBF\xBD"
      R"(","texts":["EEPROM write error!","line\nbreak"],"recordError":"disk full","elapsedMs":42000,)"
      R"("updatesOk":0,"updatesFailed":1,"updatesRefused":0,"lastOk":false,"package":"",)"
      R"("pinnedPackage":"","refusal":"",)"
      R"("unitsCurrent":0,"verifiedDifferent":0,"verifiedUnreadable":0,"lastOutcome":"failed","check":"",)"
      R"("alwaysWrite":false,"mode":"",)"
      R"("next":"Unplug, then plug in again to retry, or press Retry.\n)"
      R"(NOT RECORDED: see the message at the top of the window.","band":"#c62828","bandText":"#ffffff"})");

  StationSummary summary;
  summary.station = "bench-7";
  summary.slots = 2;
  summary.updatesOk = 5;
  // One count per state, in the order the JSON lists them: the first is empty and the third
  // updating, which gives "empty":1 and "updating":1 below.
  summary.byState = {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  summary.perHourBasis = "5 so far";
  // With no packages in use and no waiting count set, those fields are left out altogether, while
  // perHour is written as null until it has a value.
  EXPECT_EQ(
      SummaryJson(summary),
      R"({"station":"bench-7","slots":2,"updatesOk":5,"updatesFailed":0,"updatesRefused":0,)"
      R"("refusalsByReason":{},"unitsCurrent":0,"verifiedDifferent":0,"verifiedUnreadable":0,)"
      R"("verifying":false,"alwaysWrite":false,)"
      R"("states":{"empty":1,"ready":0,"updating":1,"recording":0,"ok":0,"failed":0,"refused":0,"busy":0,)"
      R"("current":0,"different":0,"unreadable":0},)"
      R"("perHour":null,"perHourBasis":"5 so far","finishedLastHour":0,"takingUpdates":true,)"
      R"("autoStart":true,"recordError":""})");
  // With packages: those in use, the files refused, refusals by reason.
  summary.packagesUsed = true;
  summary.packages = {
      PackageInUse{"acme", "1.2", std::string(64, 'a'), "2F776890BBFD283E", "/p/acme.torv.tar"}};
  summary.packageRefusals = {"/p/x.torv.tar: not signed (no /p/x.torv.tar.minisig beside it)"};
  summary.updatesRefused = 2;
  summary.refusalsByReason = {{"ambiguous", 1}, {"no-match", 1}};
  // The package's file path is not among its fields. The last raw literals use x as a delimiter
  // because the text itself holds a bracket followed by a quote, which would end a plain one.
  EXPECT_NE(
      SummaryJson(summary).find(
          R"("updatesRefused":2,"refusalsByReason":{"ambiguous":1,"no-match":1},"packages":[{"name":"acme",)"
          R"("version":"1.2","sha256":")" +
          std::string(64, 'a') +
          R"(","key":"2F776890BBFD283E"}],"packagesRefused":["/p/x.torv.tar: not signed (no )"
          R"x(/p/x.torv.tar.minisig beside it)"],"packagesError":"","trustUnsigned":false,)x"),
      std::string::npos)
      << SummaryJson(summary);
  // Setting the waiting count is what brings the records fields into the text; the earlier summary
  // without it had none of them.
  summary.recordsWaiting = 3;
  summary.recordsWaitingReason = "connection refused";
  summary.perHour = 40;
  summary.takenAt = "2026-12-17T21:40:30.125Z";
  const std::string json = SummaryJson(summary);
  EXPECT_NE(json.find(R"("perHour":40,)"), std::string::npos);
  // The closing brace is part of the search, so takenAt must be the last field.
  EXPECT_NE(json.find(R"("recordsWaiting":3,"recordsWaitingReason":"connection refused",)"
                      R"("recordsRefused":0,"recordsRefusedReason":"","recordsSkipped":0,)"
                      R"("takenAt":"2026-12-17T21:40:30.125Z"})"),
            std::string::npos)
      << json;
}

TEST(WebMetrics, PromtoolAcceptsThemWithAwkwardLabels) {
  // A quote, a backslash and a line break each need escaping in a label value, and FF is not valid
  // UTF-8, which the metrics format requires.
  std::vector<SlotView> views = {View("A1", SlotState::kOk), View("B\"2\\\n", SlotState::kFailed),
                                 View("caf\xC3\xA9\xFF", SlotState::kUpdating)};
  views[0].updatesOk = 3;
  views[1].updatesFailed = 2;
  StationSummary summary;
  // Same order of states as in the JSON: one updating, one ok and one failed, to match the three
  // views. The states not listed are zero.
  summary.byState = {0, 0, 1, 0, 1, 1, 0, 0};
  // Packages, with a label value that needs escaping; a slot's package; refusals by reason.
  summary.packagesUsed = true;
  summary.packages = {PackageInUse{"acme \"x\"", "1.2", "", "2F776890BBFD283E", ""}};
  summary.refusalsByReason = {{"no-match", 4}};
  views[1].updatesRefused = 4;
  views[0].package = "acme \"x\" 1.2";
  DurationHistogram ok;
  DurationHistogram failed;
  // Made to fall in different buckets: 4 and 12.5 are within 20 s, so le="20" reads 2; 700 brings
  // +Inf to 3; the sum is 716.5.
  for (const double seconds : {4.0, 12.5, 700.0}) ok.Observe(seconds);
  failed.Observe(61);
  // Holds pointers to the views, the summary and the histograms, so later changes to those show in
  // the next MetricsText, and they must live as long as the input is used.
  MetricsInput input{&views, &summary, &ok, &failed, 2, ProcessStartSeconds(), nullptr};

  // The first round runs before a waiting count is set and the second after, so that both shapes
  // of the text go through promtool.
  for (const bool waiting : {false, true}) {
    if (waiting) summary.recordsWaiting = 7;
    const std::string text = MetricsText(input);
    std::string said;
    EXPECT_TRUE(PromtoolAccepts(text, said)) << said << "\n" << text;
    EXPECT_NE(text.find("torv_station_updates_total{result=\"failed\",slot=\"B\\\"2\\\\\\n\"} 2"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("torv_station_update_duration_seconds_bucket{result=\"ok\",le=\"20\"} 2"),
              std::string::npos);
    EXPECT_NE(text.find("torv_station_update_duration_seconds_bucket{result=\"ok\",le=\"+Inf\"} 3"),
              std::string::npos);
    EXPECT_NE(text.find("torv_station_update_duration_seconds_sum{result=\"ok\"} 716.5"), std::string::npos);
    EXPECT_NE(text.find("torv_station_slots{state=\"updating\"} 1"), std::string::npos);
    EXPECT_NE(text.find("torv_station_updates_total{result=\"refused\",slot=\"B\\\"2\\\\\\n\"} 4"),
              std::string::npos);
    // Only no-match was counted, yet ambiguous is written with 0, so its series exists before the
    // first such refusal.
    EXPECT_NE(text.find("torv_station_refusals_total{reason=\"no-match\"} 4\n"
                        "torv_station_refusals_total{reason=\"ambiguous\"} 0"),
              std::string::npos);
    EXPECT_NE(
        text.find(
            "torv_station_package_info{name=\"acme \\\"x\\\"\",version=\"1.2\",key=\"2F776890BBFD283E\"} 1"),
        std::string::npos);
    EXPECT_NE(text.find("torv_station_slot_package_info{slot=\"A1\",package=\"acme \\\"x\\\" 1.2\"} 1"),
              std::string::npos);
    // With no count given, the metric must be left out rather than shown as 0.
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
  forwarding.connectErrors = 4;
  forwarding.connectionsLost = 1;
  // The oldest waiting record ended 90 s before the state was taken; the slots' last results are
  // on the station's clock, which stood at 500 s then.
  input.takenAt = std::chrono::system_clock::time_point(std::chrono::seconds(1797500000));
  input.nowMs = 500000;
  // 500000 - 440000 is 60 s before the state was taken, so the slot's last result is expected at
  // 1797500000 - 60 = 1797499940.
  views[0].endedMs = 440000;
  // Measured against takenAt and not the present time, so the age is exactly 90 however long the
  // test runs.
  forwarding.oldestWaiting = input.takenAt - std::chrono::seconds(90);
  input.watchdogWithheld = 2;
  input.forwarding = &forwarding;
  const std::string text = MetricsText(input);
  std::string said;
  EXPECT_TRUE(PromtoolAccepts(text, said)) << said << "\n" << text;
  // The line break in front ties a match to the start of a line, away from the comment lines that
  // describe a metric; where a value is followed by one too, 4 cannot match 40.
  for (const char* expected :
       {"\ntorv_station_database_connected 1\n", "\ntorv_station_records_delivered_total 12\n",
        "\ntorv_station_records_sent_again_total 3\n", "\ntorv_station_records_refused_total 8\n",
        "\ntorv_station_records_skipped_total 1\n", "\ntorv_station_records_unsent_bytes_total 2000\n",
        "\ntorv_station_records_cursor_failing 1\n", "\ntorv_station_build_info{version=\"",
        "\ntorv_station_database_errors_total{kind=\"connect\"} 4\n",
        "\ntorv_station_database_errors_total{kind=\"send\"} 0\n",
        "\ntorv_station_database_errors_total{kind=\"connection_lost\"} 1\n",
        "\ntorv_station_records_oldest_waiting_age_seconds 90\n",
        "\ntorv_station_slot_last_result_timestamp_seconds{slot=\"A1\"} 1797499940\n",
        "\ntorv_station_watchdog_feeds_withheld_total 2\n", "\nprocess_cpu_seconds_total ",
        "\nprocess_resident_memory_bytes ", "\nprocess_open_fds "})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << text;
  // With result hooks and a webhook: what waits for them and what failed.
  ResultOutputsState outputs;
  // An empty state already makes the hooks count as present; the same goes for the webhook below.
  // Without them there is nothing to report.
  outputs.hooks = HookState{};
  outputs.hooks->waiting = 2;
  outputs.hooks->ended = 40;
  outputs.hooks->failures = 3;
  outputs.webhook = WebhookState{};
  outputs.webhook->waiting = 5;
  outputs.webhook->delivered = 30;
  outputs.webhook->refused = 1;
  outputs.webhook->lastDelivery = std::chrono::system_clock::time_point(std::chrono::seconds(1797500000));
  input.outputs = &outputs;
  const std::string withOutputs = MetricsText(input);
  EXPECT_TRUE(PromtoolAccepts(withOutputs, said)) << said << "\n" << withOutputs;
  for (const char* expected :
       {"\ntorv_station_hook_records_waiting 2\n", "\ntorv_station_hook_failures_total 3\n",
        "\ntorv_station_webhook_records_waiting 5\n", "\ntorv_station_webhook_refused_total 1\n",
        "\ntorv_station_webhook_last_delivery_timestamp_seconds 1797500000\n"})
    EXPECT_NE(withOutputs.find(expected), std::string::npos) << expected << withOutputs;
  const double started = ProcessStartSeconds();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One second of leeway for rounding between the two ways of reading the time.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 24 * 3600.0) << "this test process started today";
}

// Checks that each path has its own type and caching rule but the same security headers. The
// page's files may be kept if they are checked again (no-cache), while live data may not be stored
// at all (no-store).
TEST_F(WebServerTest, ServesThePageApiAndMetricsWithSecurityHeaders) {
  Serve();
  struct Case {
    const char* path;
    const char* type;
    const char* cache;
  };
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
    test::HttpAnswer answer = Get(port, c.path);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.headers["content-type"], c.type) << c.path;
    EXPECT_EQ(answer.headers["cache-control"], c.cache) << c.path;
    const std::string policy = answer.headers["content-security-policy"];
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << c.path;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << c.path;
    // Catches 'unsafe-inline' and 'unsafe-eval' in any directive.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << c.path;
    EXPECT_EQ(answer.headers["x-content-type-options"], "nosniff") << c.path;
    EXPECT_EQ(answer.headers["x-frame-options"], "DENY") << c.path;
    EXPECT_EQ(answer.headers["referrer-policy"], "no-referrer") << c.path;
    // Without this header a browser does not let a page from another origin read the answer.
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
  // This matches any word that starts with "on" after a space, in visible text as well: a page
  // that says "on the line" fails here too.
  EXPECT_EQ(page.find(" on"), std::string::npos) << "no inline event handlers";

  const std::string slots = Get(port, "/api/v1/slots").body;
  // rfind with position 0 can match only at the very start, so this is a test of how the body
  // begins.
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
  // The connection itself is the same loopback one as above; only the Host header differs. Plain
  // "localhost" fails because the port is not 80.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + portText, "localhost:1",
                                                          "localhost", "10.0.0.5:" + portText}) {
    test::HttpAnswer answer = Get(port, "/api/v1/summary", host);
    EXPECT_EQ(answer.status, 421) << host;
    // The refusal must not give away what is being served.
    EXPECT_EQ(answer.body.find("station"), std::string::npos) << host;
  }
  // HTTP/1.0 allows a request without Host, so the server has to refuse this itself.
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.0\r\n\r\n").status, 421) << "no Host at all";
}

TEST_F(WebServerTest, AnswersToAllowedNamesAndEveryAddressLiteralWhenBoundToAll) {
  // Made by hand instead of through Serve, because the allowed names are set between construction
  // and Start. It is stored in the fixture's member, so TearDown still stops it.
  server = std::make_unique<StationWebServer>("0.0.0.0", 0, station.Source(), QuickLimits());
  server->AllowHosts({"station-7.line.example"});
  std::string error;
  ASSERT_TRUE(server->Start(error)) << error;
  port = server->Port();
  const std::string portText = std::to_string(port);
  for (const std::string& host : std::vector<std::string>{
           "station-7.line.example:" + portText, "192.168.1.20:" + portText, "localhost:" + portText})
    EXPECT_EQ(Get(port, "/api/v1/summary", host).status, 200) << host;
  for (const std::string& host : std::vector<std::string>{
           "evil.example:" + portText, "station-7.line.example:1", "station-7.line.example"}) {
    test::HttpAnswer answer = Get(port, "/api/v1/summary", host);
    EXPECT_EQ(answer.status, 421) << host;
    EXPECT_EQ(answer.headers["content-type"], "application/json") << host;
    EXPECT_EQ(answer.body, R"({"error":"This server does not answer to that host name."})") << host;
  }
}

// What a proxy in front could read otherwise than we do: refused, and the connection closed.
TEST_F(WebServerTest, RefusesHeadersThatCanBeReadTwoWays) {
  Serve();
  const std::string host = "Host: " + HostFor(port) + "\r\n";
  // Repeated lengths, equal or not, a second Host, white space before the colon and control
  // characters. The NUL is added as a single char, since a string literal would end at it.
  const std::string requests[] = {
      "GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "content-length: 0\r\nContent-Length: 5\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + host + "\r\n",
      "GET / HTTP/1.1\r\n" + host + "host: evil.example\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Content-Length\t: 0\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + std::string("X-Pad") + '\0' + "ding: 1\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "X-Bell: ring\x07\r\n\r\n",
  };
  for (const std::string& request : requests) {
    const test::HttpAnswer answer = Exchange(port, request, true);
    EXPECT_EQ(answer.status, 400) << request;
    EXPECT_TRUE(answer.closed) << request;
  }
  // The same header given once is accepted, so the refusals above come from the form of the
  // headers and not from Content-Length as such.
  EXPECT_EQ(Exchange(port, "GET /api/v1/summary HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n").status,
            200);
}

TEST_F(WebServerTest, ApiErrorsAreJsonAndAnswersSayWhenTheirDataWasTaken) {
  Serve();
  test::HttpAnswer missing = Get(port, "/api/v1/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["content-type"], "application/json");
  EXPECT_EQ(missing.body, R"({"error":"Not found."})");
  const test::HttpAnswer posted = Exchange(
      port, "POST /api/v1/slots HTTP/1.1\r\nHost: " + HostFor(port) + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.body, R"({"error":"Only GET and HEAD here."})");
  // Errors are JSON only under /api/; other paths answer in plain text.
  EXPECT_EQ(Get(port, "/nothing").headers["content-type"], "text/plain; charset=utf-8") << "the page's paths";

  // takenAt: UTC to the millisecond, of a poll that has just been.
  const auto now = std::chrono::system_clock::now();
  for (const char* path : {"/api/v1/slots", "/api/v1/summary"}) {
    const std::string body = Get(port, path).body;
    const std::size_t at = body.find(R"("takenAt":")");
    ASSERT_NE(at, std::string::npos) << path << ": " << body;
    // The key with its quotes and colon is 11 characters and the time 24, as in
    // 2026-12-17T21:40:30.125Z, so the closing quote and brace start at 35.
    const std::string taken = body.substr(at + 11, 24);
    EXPECT_EQ(body.substr(at + 35), "\"}") << "the last field";
    std::tm parts{};
    ASSERT_NE(strptime(taken.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << taken;
    // Compares the tail with its own three digits, which pins the point at position 19 and a Z
    // right after the milliseconds.
    EXPECT_EQ(taken.substr(19), std::string(".") + taken.substr(20, 3) + "Z") << taken;
    // timegm reads the parts as UTC, where mktime would use the local zone. The milliseconds are
    // not parsed, which the 5 s of leeway covers.
    const auto seconds = std::chrono::system_clock::from_time_t(timegm(&parts));
    EXPECT_LT(std::chrono::abs(seconds - now), 5s) << taken;
  }
}

// The units done last, the first-pass yield and a serial's history, from a record log with a torn
// line and another program's text in it.
TEST(WebServer, UnitsDoneLastAndASerialsHistoryComeFromTheLog) {
  TempDir dir;
  const std::string log = dir.Path() + "/updates.jsonl";
  {
    // The stream lives in a block of its own, so the log is flushed and closed before the server
    // reads it.
    std::ofstream out(log);
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1797500000));
    // Appends one finished unit. The minute sets its start and also the end of its id, so each
    // record made here has an id of its own.
    const auto record = [&](const char* slot, const char* serial, bool ok, int minute) {
      UpdateRecord r;
      r.start = at + std::chrono::minutes(minute);
      r.end = r.start + 20s;
      r.slot = slot;
      r.serial = serial;
      r.ok = ok;
      r.texts = {ok ? "Update OK!" : "Fail to write!!"};
      r.id = "0190a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + minute);
      out << FormatRecord(r);
    };
    record("A1", "SN-1", false, 1);
    // Two lines that are no records: plain text, and an object that breaks off. The reader has to
    // step over both and still find what follows.
    out << "not a record\n{\"torn\":";
    out << "\n";
    record("A2", "SN-2", true, 2);
    record("A1", "SN-1", true, 3);
    record("A3", "", true, 4);
    record("A4", "SN-\"4", false, 5);
    UpdateRecord current;  // found already current: nothing written, no update for the yield
    current.slot = "A5";
    current.serial = "SN-6";
    current.outcome = UpdateOutcome::kCurrent;
    out << FormatRecord(current);
    // A record of SN-5 whose text quotes SN-1's serial field. A search of the raw line for the
    // serial alone could take it for one of SN-1's.
    UpdateRecord mention;
    mention.serial = "SN-5";
    mention.texts = {"\"serial\":\"SN-1\""};
    out << FormatRecord(mention);
  }
  StandIn station;
  WebSource source = station.Source();
  source.recordPath = log;
  StationWebServer server("", 0, source, QuickLimits());
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  const std::uint16_t port = server.Port();

  // The log has nine lines: seven records and the two others. Of the five units counted, SN-2 and
  // the one without a serial passed the first time; SN-1 passed only on its second try, so it does
  // not count as a first pass.
  const std::string recent = Get(port, "/api/v1/recent").body;
  EXPECT_EQ(recent.find(R"({"units":[{"id":"")"), 0U) << recent;
  std::vector<std::string> order;
  // Collects the slots in the order they appear; 8 is the length of the key with its quotes, colon
  // and opening quote.
  for (std::size_t at = recent.find(R"("slot":")"); at != std::string::npos;
       at = recent.find(R"("slot":")", at + 1))
    order.push_back(recent.substr(at + 8, recent.find('"', at + 8) - at - 8));
  // The order is that of the log read backwards. The last two records written have no start time
  // set and still come first; the empty slot is the record of SN-5.
  EXPECT_EQ(order, (std::vector<std::string>{"", "A5", "A4", "A3", "A1", "A2", "A1"})) << "newest first";
  EXPECT_NE(recent.find(R"("outcome":"current")"), std::string::npos) << recent;
  // Units: SN-1 (failed first), SN-2, the one without a serial, SN-"4 (failed), SN-5 (not OK); SN-6
  // was current, which is no update.
  EXPECT_NE(recent.find(R"("yield":{"units":5,"firstPass":2,"lines":9,"whole":true})"), std::string::npos)
      << recent;

  const std::string history = Get(port, "/api/v1/history?serial=SN-1").body;
  EXPECT_EQ(history.find(R"({"serial":"SN-1","records":[)"), 0U) << history;
  EXPECT_EQ(history.find("SN-5"), std::string::npos) << "a text that mentions it is not its record";
  const std::size_t first = history.find(R"("ok":true)");
  const std::size_t second = history.find(R"("ok":false)");
  // SN-1 passed at minute 3 and failed at minute 1, so the good record must come before the bad
  // one.
  EXPECT_LT(first, second) << "newest first: " << history;
  EXPECT_NE(history.find(R"("texts":["Fail to write!!"])"), std::string::npos);
  EXPECT_NE(history.find(R"("more":false,"whole":true,"takenAt":")"), std::string::npos);
  EXPECT_NE(Get(port, "/api/v1/history?serial=SN-%224").body.find(R"("records":[{)"), std::string::npos)
      << "a serial with a quote is found as the record writes it";
  EXPECT_NE(Get(port, "/api/v1/history?serial=SN-9").body.find(R"("records":[],)"), std::string::npos);

  // An empty serial, one past 64 characters, a NUL, a line break, no serial at all and the control
  // character U+009B: each is refused before any search.
  for (const std::string& query :
       {std::string("serial="), std::string("serial=") + std::string(65, 'x'), std::string("serial=a%00b"),
        std::string("serial=a%0Ab"), std::string("x=1"), std::string("serial=%C2%9B")}) {
    test::HttpAnswer answer = Get(port, "/api/v1/history?" + query);
    EXPECT_EQ(answer.status, 400) << query;
    EXPECT_EQ(answer.headers["content-type"], "application/json") << query;
  }
  // 64 is the longest serial accepted. It is not in the log, and an unknown serial is an empty
  // answer, not an error.
  EXPECT_EQ(Get(port, "/api/v1/history?serial=" + std::string(64, 'x')).status, 200);
  // Removed under the running server: the next answer is empty, so what was read earlier is not
  // served again.
  std::remove(log.c_str());
  EXPECT_NE(Get(port, "/api/v1/recent").body.find(R"({"units":[],"yield":{"units":0,)"), std::string::npos)
      << "no log yet";
  server.Stop();

  // This source has no recordPath, and without a log the path does not exist, in contrast to a log
  // that is not there yet.
  StationWebServer without("", 0, station.Source(), QuickLimits());
  ASSERT_TRUE(without.Start(error)) << error;
  EXPECT_EQ(Get(without.Port(), "/api/v1/recent").status, 404);
}

TEST_F(WebServerTest, ChangesNothingAndTakesNoBodies) {
  Serve();
  const std::string host = "Host: " + HostFor(port) + "\r\n";
  // BREW is no HTTP method at all: unknown names get the same 405 as known ones, with the allowed
  // methods named.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT", "BREW"}) {
    test::HttpAnswer answer = Exchange(
        port, std::string(method) + " /api/v1/slots HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.status, 405) << method;
    EXPECT_EQ(answer.headers["allow"], "GET, HEAD") << method;
  }
  test::HttpAnswer head = Exchange(port, "HEAD /api/v1/slots HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(head.status, 200);
  // HEAD gives the status and headers of GET, but the body must be left out.
  EXPECT_TRUE(head.body.empty());
  test::HttpAnswer withBody =
      Exchange(port, "GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", true);
  EXPECT_EQ(withBody.status, 413);
  // Closing matters as much as refusing: on a connection kept open, the unread "hello" would be
  // taken for the start of the next request.
  EXPECT_TRUE(withBody.closed);
  // Refused for the header alone: the chunked body here is empty.
  EXPECT_EQ(
      Exchange(port, "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n").status,
      413);
}

TEST_F(WebServerTest, BoundsPathsHeadersAndRequestsPerConnection) {
  WebLimits limits = QuickLimits();
  // Low enough for the loop below to reach the limit on one connection.
  limits.maxRequestsPerConnection = 3;
  Serve(limits);
  // The limit on a path lies between these two lengths: 2000 characters are too long, while 1000
  // are read and simply not found.
  EXPECT_EQ(Get(port, "/" + std::string(2000, 'a')).status, 414);
  EXPECT_EQ(Get(port, "/" + std::string(1000, 'a')).status, 404);

  // Headers past the connection's memory: refused, and the connection closed.
  test::HttpAnswer huge = Exchange(
      port,
      "GET / HTTP/1.1\r\nHost: " + HostFor(port) + "\r\nX-Fill: " + std::string(64 * 1024, 'x') + "\r\n\r\n",
      true);
  // Any 4xx will do: which one is sent is not fixed here, only that it is the client's error.
  EXPECT_GE(huge.status, 400);
  EXPECT_LT(huge.status, 500);
  EXPECT_TRUE(huge.closed);
  // The same limit reached another way: 4000 headers of 8 to 11 bytes come to about 43 kB, though
  // none is long by itself.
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
    // Reads until one answer is whole and no further, so the connection is ready for the next
    // request.
    test::HttpAnswer answer = test::ParseAnswer(ReadUntil(fd, test::WholeAnswer, 5s, &closed));
    EXPECT_EQ(answer.status, 200) << i;
    EXPECT_EQ(answer.headers.count("connection") == 1 && answer.headers["connection"] == "close", i == 3)
        << i;
    // Also holds for the third answer, because reading stops with its last byte; the close that
    // follows it is looked for after the loop.
    EXPECT_FALSE(closed) << i;
  }
  bool closed = false;
  // The condition is never true, so this returns only when the server closes or the 2 s are over.
  ReadUntil(
      fd, [](const std::string&) { return false; }, 2s, &closed);
  EXPECT_TRUE(closed);
  close(fd);
}

// A client that stops half-way through its headers, and one that never says anything, are closed
// after the idle time-out; others are served meanwhile.
TEST_F(WebServerTest, ClosesStalledAndSilentClientsWhileServingOthers) {
  WebLimits limits = QuickLimits();
  // One second, well within the 5 s each client is given below to see its connection closed.
  limits.idleTimeoutSeconds = 1;
  Serve(limits);
  const int stalled = ConnectLoopback(port);
  const int silent = ConnectLoopback(port);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(silent, 0);
  // No empty line follows, so the headers never end and the server is left waiting for the rest.
  ASSERT_TRUE(SendAll(stalled, "GET / HTTP/1.1\r\nHost: " + HostFor(port) + "\r\nX-Slow: "));
  EXPECT_EQ(Get(port, "/api/v1/summary").status, 200) << "others are served meanwhile";
  for (const int fd : {stalled, silent}) {
    bool closed = false;
    const std::string said = ReadUntil(
        fd, [](const std::string&) { return false; }, 5s, &closed);
    EXPECT_TRUE(closed);
    // The server may send an error before it closes, but it must not treat the half request as a
    // good one.
    EXPECT_EQ(said.find("200 OK"), std::string::npos);
    close(fd);
  }
  EXPECT_EQ(Get(port, "/api/v1/summary").status, 200);
}

// 450 clients from 15 addresses trickle their headers a byte every 2 s, and open a new connection
// as soon as one is closed. Each is closed when its headers are overdue, however often it sends, so
// that a new client is served while they go on.
TEST_F(WebServerTest, TricklingHeadersHoldNoSlotPastTheirDeadline) {
  WebLimits limits = QuickLimits();
  // Counted from the start of the headers, unlike the idle time-out, which a byte every 2 s would
  // keep putting off.
  limits.headerDeadline = 3s;
  Serve(limits);
  std::atomic<bool> stop{false};
  std::thread attack([&] {
    const std::string request = "GET / HTTP/1.1\r\nHost: " + HostFor(port) + "\r\nX-Slow: ";
    struct Trickler {
      int fd = -1;
      std::size_t sent = 0;
    };
    // Over 15 addresses this makes 30 connections each, so the load is shared out and does not
    // come from one greedy address.
    std::vector<Trickler> tricklers(450);
    for (int tick = 0; !stop.load(); ++tick) {
      for (std::size_t i = 0; i < tricklers.size(); ++i) {
        Trickler& t = tricklers[i];
        char ignored[64];
        // 0 means the server has closed. A connection that is merely quiet gives -1 and is kept.
        if (t.fd >= 0 && recv(t.fd, ignored, sizeof ignored, MSG_DONTWAIT) == 0) {
          close(t.fd);
          t.fd = -1;
        }
        if (t.fd < 0) {
          // Without waiting for the connection: a full accept queue makes a connect wait.
          t.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          sockaddr_in local{};
          local.sin_family = AF_INET;
          inet_pton(AF_INET, ("127.0.2." + std::to_string(1 + i % 15)).c_str(), &local.sin_addr);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(port);
          inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
          bind(t.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
          // On a non-blocking socket this returns at once, usually before the connection stands. A
          // send that comes too early fails and does not count as sent.
          connect(t.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
          t.sent = 0;
        }
        // A tick is 100 ms, so twenty make the 2 s between bytes. At that pace the 16 bytes of the
        // request line alone take over 30 s, ten times the deadline. Once the text is used up, "a"
        // goes on lengthening the last header.
        if (tick % 20 == 0 &&
            send(t.fd, t.sent < request.size() ? &request[t.sent] : "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
          ++t.sent;
      }
      std::this_thread::sleep_for(100ms);
    }
    for (const Trickler& t : tricklers) close(t.fd);
  });
  // Asked while they hold every slot.
  const bool full = test::WaitFor([&] { return server->Connections() >= 395; }, 10s);

  const auto asked = std::chrono::steady_clock::now();
  // May wait up to 10 s, longer than the 3 s deadline, since a place comes free only when an
  // overdue client is closed.
  const test::HttpAnswer fresh =
      Exchange(port, "GET /api/v1/summary HTTP/1.1\r\nHost: " + HostFor(port) + "\r\n\r\n", false, 10s);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  stop.store(true);
  attack.join();
  EXPECT_TRUE(full) << "the trickling clients took every slot";
  EXPECT_EQ(fresh.status, 200) << "a new client waited " << waited.count() << " ms";
  std::fprintf(stderr, "a new client was served after %lld ms\n", static_cast<long long>(waited.count()));
}

// 200 event streams whose readers never read while the state changes many times a second: each
// server-side send queue stays small, every such stream is closed within the idle time, and a page
// that does read keeps its stream and sees the latest state.
TEST_F(WebServerTest, StreamsWhoseReadersStopReadingAreClosedAndHoldLittle) {
  WebLimits limits;
  // A heartbeat shorter than the idle time gives a reading page regular traffic, so that only
  // streams that stay stuck run into the time-out.
  limits.idleTimeoutSeconds = 3;
  limits.heartbeat = 1s;
  Serve(limits);
  // A state event of some 20 kB, as a station of many slots sends.
  station.Change([](std::vector<SlotView>& views) {
    views.clear();
    for (int i = 1; i <= 16; ++i) {
      views.push_back(View("A" + std::to_string(i), SlotState::kUpdating, 1));
      views.back().texts = {std::string(1000, 'x')};
    }
  });
  std::vector<int> stalled;
  for (int i = 0; i < 200; ++i) {
    // Ten addresses with 20 streams each, to stay under the limit per address.
    const std::string from = "127.0.3." + std::to_string(1 + i % 10);
    const int fd = ConnectLoopback(port, from.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /api/v1/events HTTP/1.1\r\nHost: " + HostFor(port) + "\r\n\r\n"));
    stalled.push_back(fd);
  }
  const int reader = ConnectLoopback(port);
  ASSERT_TRUE(SendAll(reader, "GET /api/v1/events HTTP/1.1\r\nHost: " + HostFor(port) + "\r\n\r\n"));
  // The 200 that never read and the one that does must be open before the measuring starts.
  ASSERT_TRUE(test::WaitFor([&] { return server->EventStreams() == 201; }, 10s)) << server->EventStreams();

  // The server's own sockets: those on its port that have a peer.
  const auto queued = [&] {
    std::size_t bytes = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        int unsent = 0;
        // The local port tells the server's end from the client's, which has that port as its
        // peer; getpeername fails on the listening socket and so leaves it out. SIOCOUTQ gives the
        // bytes sent but not yet acknowledged.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            ioctl(fd, SIOCOUTQ, &unsent) == 0)
          bytes += static_cast<std::size_t>(unsent);
      }
      closedir(dir);
    }
    return bytes;
  };
  // The reading page reads on a thread of its own, keeping the last 100 kB.
  std::atomic<bool> stop{false};
  std::mutex seenMutex;
  std::string seen;
  std::thread reading([&] {
    while (!stop.load()) {
      // Returns with the first data or after 50 ms, so the thread soon notices stop.
      const std::string got = ReadUntil(
          reader, [](const std::string&) { return true; }, 50ms);
      const std::lock_guard lock(seenMutex);
      seen += got;
      // Trims in large steps, not at each read. The 100 kB kept hold several events of about 20
      // kB, so the newest state is in there.
      if (seen.size() > 200000) seen.erase(0, seen.size() - 100000);
    }
  });
  std::size_t most = 0;
  int progress = 1;
  const auto started = std::chrono::steady_clock::now();
  // 8 s is well past the idle time of 3 s, so the stalled streams have had time to be found and
  // closed before they are counted.
  while (std::chrono::steady_clock::now() - started < 8s) {
    station.Change([&](std::vector<SlotView>& views) {
      // Runs from 1 to 99 and back to 1, so that each round differs from the one before and counts
      // as a change.
      progress = progress % 99 + 1;
      for (SlotView& view : views) view.progress = progress;
    });
    most = std::max(most, queued());
    std::this_thread::sleep_for(50ms);
  }
  // Each stalled stream may hold up to one state event before it is found behind.
  const std::size_t event = Get(port, "/api/v1/slots").body.size();
  // Two events for each of the 200 streams: with events of 20000 bytes that is 8 million bytes.
  // The next check sets a fixed limit of 8 MiB beside it, so that larger events cannot loosen the
  // bound.
  EXPECT_LT(most, 200 * 2 * event) << "bytes queued in the server's sockets at most, for events of " << event;
  EXPECT_LT(most, std::size_t{8} << 20);
  std::fprintf(stderr, "at most %zu bytes were queued in the server's sockets (events of %zu)\n", most,
               event);
  EXPECT_EQ(server->EventStreams(), 1U) << "only the reading page's stream is left";
  int closed = 0;
  for (const int fd : stalled) {
    // Whatever was sent before the end, then the end.
    bool ended = false;
    // What the server had already sent comes before the end of the stream, so it is read first;
    // the limit of 16 MiB is far more than one stream can hold.
    ReadUntil(
        fd, [](const std::string& data) { return data.size() > (1U << 24); }, 1s, &ended);
    closed += ended ? 1 : 0;
    close(fd);
  }
  EXPECT_EQ(closed, 200);
  // A new serial, set after the stalled streams are gone, shows that the remaining page still gets
  // changes.
  station.Change([](std::vector<SlotView>& views) { views[0].serial = "SN-LATEST"; });
  const std::string latest = "SN-LATEST";
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const std::lock_guard lock(seenMutex);
        return seen.find(latest) != std::string::npos;
      },
      5s))
      << "the reading page is up to date";
  stop.store(true);
  // The thread reads from reader, so it must be finished before the descriptor is closed.
  reading.join();
  close(reader);
}

TEST_F(WebServerTest, LimitsConnectionsPerAddressAndEventStreams) {
  WebLimits limits = QuickLimits();
  limits.maxConnectionsPerAddress = 4;
  limits.maxEventStreams = 2;
  Serve(limits);
  // Eight connections from one address: past four, each is closed at once.
  std::vector<int> greedy;
  // The kernel can complete a connect before the server has looked at it, so a refused client may
  // still get a valid descriptor here.
  for (int i = 0; i < 8; ++i) greedy.push_back(ConnectLoopback(port, "127.0.0.2"));
  int refused = 0;
  for (const int fd : greedy) {
    bool closed = false;
    if (fd >= 0)
      ReadUntil(
          fd, [](const std::string&) { return false; }, 200ms, &closed);
    // Refused means either no connection at all or one closed within 200 ms. Eight tries with a
    // limit of four leave four refused.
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
    // Waiting for the first event makes sure that the stream is open on the server before the
    // streams are counted.
    const std::string first = ReadUntil(
        streams.back(),
        [](const std::string& data) { return data.find("event: state") != std::string::npos; }, 5s);
    EXPECT_NE(first.find("text/event-stream"), std::string::npos);
  }
  EXPECT_EQ(server->EventStreams(), 2U);
  test::HttpAnswer third = Exchange(port, events, true);
  EXPECT_EQ(third.status, 503);
  // Tells the client to come back later, since the lack of room is expected to pass.
  EXPECT_EQ(third.headers["retry-after"], "10");
  close(streams[0]);
  // A stream whose page went is noticed when events are written to it, and then makes room.
  int progress = 0;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        // Each pass sets a different progress, so there is always a new event to write; without
        // one the server would have no occasion to find the page gone.
        station.Change([&](std::vector<SlotView>& views) { views[0].progress = ++progress % 100; });
        return server->EventStreams() == 1;
      },
      10s));
  close(streams[1]);
}

TEST_F(WebServerTest, EventStreamsCarryEveryChangeAndHeartbeats) {
  WebLimits limits = QuickLimits();
  // Short enough to see a ping within the test, where QuickLimits would send none for a minute.
  limits.heartbeat = 300ms;
  Serve(limits);
  const int fd = ConnectLoopback(port);
  ASSERT_TRUE(SendAll(fd, "GET /api/v1/events HTTP/1.1\r\nHost: " + HostFor(port) + "\r\n\r\n"));
  std::string seen = ReadUntil(
      fd, [](const std::string& data) { return data.find("\"READY\"") != std::string::npos; }, 5s);
  // Tells the browser's EventSource to wait 2000 ms before it connects again.
  EXPECT_NE(seen.find("retry: 2000"), std::string::npos);
  EXPECT_NE(seen.find("event: state\ndata: {\"summary\":{\"station\":\"bench-7\""), std::string::npos)
      << seen;

  station.Change([](std::vector<SlotView>& views) {
    views[0].state = SlotState::kUpdating;
    views[0].progress = 40;
  });
  // Assigned, not appended: seen now holds only what came after the first state.
  seen = ReadUntil(
      fd, [](const std::string& data) { return data.find("UPDATING 40 %") != std::string::npos; }, 5s);
  EXPECT_NE(seen.find("UPDATING 40 %"), std::string::npos);
  seen = ReadUntil(
      fd, [](const std::string& data) { return data.find("event: ping") != std::string::npos; }, 5s);
  EXPECT_NE(seen.find("event: ping\ndata: {}"), std::string::npos);
  // seen holds just what followed the 40 % event, and the views have not changed since, so a state
  // in it would be a needless repeat.
  EXPECT_EQ(seen.find("event: state"), std::string::npos) << "nothing changed: no new state";
  close(fd);
}

TEST(WebServer, StopEndsStreamsAndLeavesNoDescriptor) {
  StandIn station;
  // Counted before the first server exists; the last check compares against this number.
  const std::size_t before = OpenDescriptors();
  std::vector<int> streams;
  {
    StationWebServer server("127.0.0.1", 0, station.Source(), QuickLimits());
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    for (int i = 0; i < 3; ++i) {
      streams.push_back(ConnectLoopback(server.Port()));
      SendAll(streams.back(), "GET /api/v1/events HTTP/1.1\r\nHost: " + HostFor(server.Port()) + "\r\n\r\n");
      // The first event proves that the stream is running, so Stop is tested on streams in use and
      // not on connections still being set up.
      ReadUntil(
          streams.back(), [](const std::string& d) { return d.find("event: state") != std::string::npos; },
          5s);
    }
    EXPECT_EQ(server.EventStreams(), 3U);
    server.Stop();
    // Checked right after Stop, so the streams must have ended by the time it returns and not at
    // some later moment.
    EXPECT_EQ(server.EventStreams(), 0U);
  }
  // The clients' own ends are closed here as well; otherwise they would still be in the count
  // below.
  for (const int fd : streams) {
    bool closed = false;
    ReadUntil(
        fd, [](const std::string&) { return false; }, 2s, &closed);
    EXPECT_TRUE(closed);
    close(fd);
  }
  // The server was destroyed with its block and the three clients are closed, so any difference is
  // a descriptor left behind.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(WebServer, StartSaysWhyItCannotListen) {
  StandIn station;
  StationWebServer first("", 0, station.Source(), QuickLimits());
  std::string error;
  ASSERT_TRUE(first.Start(error)) << error;
  StationWebServer second("127.0.0.1", first.Port(), station.Source(), QuickLimits());
  EXPECT_FALSE(second.Start(error));
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(first.Port()) + ": Address already in use");
  // Names are not looked up: the server takes address literals, and the message says so instead of
  // reporting a failed lookup.
  StationWebServer bad("station.example", 8080, station.Source(), QuickLimits());
  EXPECT_FALSE(bad.Start(error));
  EXPECT_EQ(error, "not an IP address: station.example");
}

}  // namespace
}  // namespace torv
