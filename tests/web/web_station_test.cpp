// The web server over a station on emulated devices: the page's event stream, the API and the
// metrics follow real updates; and 200 open pages plus one greedy, slow and junk-sending client
// leave the updates to finish as they would alone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/station/web/station_web_server.h"
#include "image/embedded_image.h"
#include "image/image_tags.h"
#include "sim/fault_rules.h"
#include "station/records/update_record.h"
#include "station/slot_words.h"
#include "support/http_probe.h"
#include "support/station_rig.h"

namespace torv::test {
namespace {

using namespace std::chrono_literals;

// Writes the text to a temporary file, feeds it to promtool through the shell and returns true
// only when promtool exits with 0. What promtool prints is appended to said, errors too, because
// 2>&1 joins both outputs; a missing promtool shows up there as the shell's message.
bool PromtoolAccepts(const std::string& text, std::string& said) {
  char path[] = "/tmp/torv-metrics-XXXXXX";
  // mkstemp fills in the X's in place, so path has to be a writable array and not a pointer to a
  // literal.
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(path) << text;
  FILE* pipe = popen((std::string("promtool check metrics < ") + path + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  const int status = pclose(pipe);
  std::remove(path);
  return status == 0;
}

// The data of the last "state" event in what a stream carried.
std::string LastState(const std::string& stream) {
  // Searching from the end finds the newest state event; older ones stay in the stream before it.
  const std::size_t at = stream.rfind("event: state\ndata: ");
  if (at == std::string::npos) return {};
  // 19 is the length of the text searched for: 12 for "event: state", 1 for the line break, 6 for
  // "data: ".
  const std::size_t from = at + 19;
  // If the line's end has not arrived yet, the length comes out huge and substr stops at the end
  // of the stream, giving a partial event. Callers that poll simply look again.
  return stream.substr(from, stream.find('\n', from) - from);
}

// Reads event streams on a thread of its own until stopped, keeping what each one carried.
class StreamReaders {
 public:
  // Call before Start, which sizes m_data from this list; the thread then reads the list without a
  // lock. The descriptor is closed by Stop.
  void Add(int fd) { m_fds.push_back(fd); }
  void Start() {
    m_data.assign(m_fds.size(), std::string());
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        std::vector<pollfd> waiting;
        for (const int fd : m_fds) waiting.push_back({fd, POLLIN, 0});
        // The 50 ms limit bounds how long Stop waits for the thread when no stream has anything to
        // say.
        if (poll(waiting.data(), waiting.size(), 50) <= 0) continue;
        // Taken after poll returns, so that Data() is not held up while the thread waits for
        // input.
        const std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < waiting.size(); ++i) {
          if ((waiting[i].revents & (POLLIN | POLLHUP)) == 0) continue;
          char buffer[16384];
          // MSG_DONTWAIT keeps one stream from blocking the others. An end of stream gives 0 and
          // leaves what was already gathered as it is.
          const ssize_t got = recv(m_fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
          if (got > 0) m_data[i].append(buffer, static_cast<std::size_t>(got));
        }
      }
    });
  }
  void Stop() {
    m_stop.store(true);
    // The thread polls and reads these descriptors, so it must have ended before they are closed.
    if (m_thread.joinable()) m_thread.join();
    for (const int fd : m_fds) close(fd);
  }
  // Returns a copy made under the lock, so that a caller can search it while the thread goes on
  // appending.
  std::vector<std::string> Data() {
    const std::lock_guard lock(m_mutex);
    return m_data;
  }
  ~StreamReaders() { Stop(); }

 private:
  std::vector<int> m_fds;
  std::mutex m_mutex;
  // Guarded by m_mutex; entry i belongs to descriptor i of m_fds.
  std::vector<std::string> m_data;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Sends the request and returns without reading the answer, so the caller owns the descriptor and
// reads the events. A failed connect is passed on as a negative value. With from set, the
// connection comes from that loopback address.
int OpenStream(std::uint16_t port, const char* from = nullptr) {
  const int fd = ConnectLoopback(port, from);
  if (fd >= 0) SendAll(fd, "GET /api/v1/events HTTP/1.1\r\nHost: " + HostFor(port) + "\r\n\r\n");
  return fd;
}

TEST(WebStation, PageApiAndMetricsFollowTheUpdates) {
  StationRig rig(4);
  // Device index 2 is the slot labelled 1-3: a dropped answer makes its update the one expected to
  // fail.
  rig.devices[2]->AddFaultRule(sim::AtCommand(2, sim::DropAnswer()));
  // The last unit holds its image already: ALREADY CURRENT, counted apart.
  WorkingImage image{};
  PrepareImage(image, EmbeddedImage());
  std::copy(image.begin(), image.begin() + static_cast<long>(IMAGE_SIZE),
            rig.devices[3]->Mtp().Bytes().begin());
  Station& station = rig.MakeStation();
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  // Port 0 lets the system choose a free port, which server.Port() tells after Start.
  StationWebServer server("", 0, WebSourceFor(station, rig.clock, "bench"));
  ASSERT_TRUE(server.Start(error)) << error;
  ASSERT_TRUE(WaitFor(
      [&] { return Get(server.Port(), "/api/v1/summary").body.find(R"("ready":4)") != std::string::npos; }));

  StreamReaders readers;
  // Opened before the updates start, so that the stream carries their progress as well as their
  // end.
  readers.Add(OpenStream(server.Port()));
  readers.Start();
  station.StartAllPresent();
  ASSERT_TRUE(rig.WaitForResults(4));
  // The rig can have its results before the server has sent them on, so the stream is polled for
  // the final counts: 2 ok, 1 failed, 1 already current.
  ASSERT_TRUE(WaitFor(
      [&] {
        return LastState(readers.Data()[0]).find(R"("updatesOk":2,"updatesFailed":1)") != std::string::npos &&
               LastState(readers.Data()[0]).find(R"("unitsCurrent":1)") != std::string::npos;
      },
      10s))
      << LastState(readers.Data()[0]);
  const std::string stream = readers.Data()[0];
  EXPECT_NE(stream.find(R"("state":"updating","look":"updating","stateText":"UPDATING 0 %")"),
            std::string::npos);
  // Looks for 10 % to 90 % in steps of ten. One hit is enough, since a percentage that passes
  // between two looks at the station is not sent.
  int steps = 0;
  for (int percent = 10; percent < 100; percent += 10)
    steps += stream.find("\"stateText\":\"UPDATING " + std::to_string(percent) + " %\"") != std::string::npos
                 ? 1
                 : 0;
  EXPECT_GT(steps, 0) << "progress shown as it went";

  // The failed slot's texts on the page are the station's, word for word.
  const std::string last = LastState(stream);
  for (const SlotView& view : station.Views()) {
    // The tile runs from this slot's label to the end of the event, so it also holds the slots
    // after it.
    const std::string tile = last.substr(last.find(R"({"label":")" + view.label));
    const char* state = view.label == "1-3" ? "failed" : view.label == "1-4" ? "current" : "ok";
    // Comparing positions proves that the first state in the tile is the expected one; a plain
    // find could match a later slot's.
    EXPECT_EQ(tile.find(std::string(R"("state":")") + state), tile.find("\"state\":")) << view.label;
    if (view.label == "1-4") {
      EXPECT_NE(tile.find(R"("stateText":"ALREADY CURRENT")"), std::string::npos) << tile;
      EXPECT_NE(tile.find(std::string(R"("band":")") + SlotLookOf(SlotState::kCurrent).band),
                std::string::npos);
    }
    std::string texts;
    // Builds the list as the JSON writes it, joined by commas, so that order and escaping are
    // compared too.
    for (const std::string& text : view.texts) texts += (texts.empty() ? "" : ",") + JsonString(text);
    EXPECT_NE(tile.find("\"texts\":[" + texts + "]"), std::string::npos) << view.label << "\n" << tile;
    if (view.label == "1-3") {
      EXPECT_FALSE(view.texts.empty());
    }
  }

  const std::string summary = Get(server.Port(), "/api/v1/summary").body;
  EXPECT_NE(
      summary.find(
          R"("updatesOk":2,"updatesFailed":1,"updatesRefused":0,"refusalsByReason":{},"unitsCurrent":1,)"
          R"("verifiedDifferent":0,"verifiedUnreadable":0,"verifying":false,"alwaysWrite":false,)"
          R"("states":{"empty":0,"ready":0,"updating":0,"recording":0,"ok":2,"failed":1,"refused":0,"busy":0,)"
          R"("current":1,"different":0,"unreadable":0})"),
      std::string::npos)
      << summary;
  const std::string metrics = Get(server.Port(), "/metrics").body;
  std::string said;
  EXPECT_TRUE(PromtoolAccepts(metrics, said)) << said;
  EXPECT_NE(metrics.find("torv_station_updates_total{result=\"failed\",slot=\"1-3\"} 1"), std::string::npos);
  // The unit that was already current adds nothing to the ok count; it has a metric of its own,
  // checked next.
  EXPECT_NE(metrics.find("torv_station_updates_total{result=\"ok\",slot=\"1-4\"} 0"), std::string::npos);
  EXPECT_NE(metrics.find("torv_station_units_unchanged_total{result=\"current\",slot=\"1-4\"} 1"),
            std::string::npos);
  EXPECT_NE(metrics.find("torv_station_update_duration_seconds_count{result=\"ok\"} 2"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("torv_station_update_duration_seconds_count{result=\"failed\"} 1"),
            std::string::npos);
  EXPECT_NE(metrics.find("torv_station_slots{state=\"ok\"} 2"), std::string::npos);
  EXPECT_NE(metrics.find("torv_station_slots{state=\"current\"} 1"), std::string::npos);
  // Checked while the reader is still connected: its stream is the one counted.
  EXPECT_NE(metrics.find("torv_station_web_event_streams 1"), std::string::npos);
  readers.Stop();
  server.Stop();
}

// 200 pages watching from as many addresses, and one client that opens connection after connection,
// leaves headers unfinished and sends junk: every update still ends OK and every page sees it.
TEST(WebStation, ManyViewersAndAGreedyClientLeaveTheUpdatesAlone) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Both ends of each connection live in this process, so 200 pages alone take 400 descriptors.
  // The soft limit may not go above the hard one, hence the min.
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &files);

  StationRig rig(4);
  Station& station = rig.MakeStation();
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  StationWebServer server("", 0, WebSourceFor(station, rig.clock, "bench"));
  ASSERT_TRUE(server.Start(error)) << error;
  const std::uint16_t port = server.Port();

  StreamReaders viewers;
  for (int i = 0; i < 200; ++i) {
    const std::string from = "127.0.1." + std::to_string(i + 1);
    const int fd = OpenStream(port, from.c_str());
    ASSERT_GE(fd, 0) << from;
    viewers.Add(fd);
  }
  viewers.Start();
  ASSERT_TRUE(WaitFor([&] { return server.EventStreams() == 200; }, 20s)) << server.EventStreams();

  std::atomic<bool> greedyStop{false};
  std::atomic<std::size_t> mostOpen{0};  // connections the server held at once
  std::thread greedy([&] {
    std::vector<int> open;
    const std::string junk[] = {
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
        "GET / HTTP/1.1\r\nHost: " + HostFor(port) + "\r\nX-Slow: ", "GARBAGE\r\n\r\n",
        "GET /../../etc/passwd HTTP/1.1\r\nHost: " + HostFor(port) + "\r\n\r\n"};
    for (int i = 0; i < 3000 && !greedyStop.load(); ++i) {
      // One source address for the whole loop, which is what puts these connections under the
      // limit per address.
      const int fd = ConnectLoopback(port, "127.0.0.99");
      if (fd < 0) continue;
      SendAll(fd, junk[i % 4]);
      open.push_back(fd);
      if (i % 50 == 49) {
        // Drop what the server closed; count what it keeps open.
        std::this_thread::sleep_for(20ms);
        std::vector<int> kept;
        for (const int held : open) {
          bool closed = false;
          ReadUntil(
              held, [](const std::string&) { return false; }, 0ms, &closed);
          pollfd probe{held, POLLIN, 0};
          const bool gone = poll(&probe, 1, 0) > 0 && recv(held, nullptr, 0, MSG_DONTWAIT | MSG_PEEK) == 0;
          if (closed || gone) {
            close(held);
          } else {
            kept.push_back(held);
          }
        }
        open = std::move(kept);
        // Only this thread writes mostOpen, so a load followed by a store loses no update. The
        // count includes the 200 pages.
        mostOpen.store(std::max(mostOpen.load(), server.Connections()));
      }
    }
    for (const int fd : open) close(fd);
  });

  station.StartAllPresent();
  EXPECT_TRUE(rig.WaitForResults(4));
  // Set after the results are in, so that the junk goes on while the updates run unless the 3000
  // attempts are used up first.
  greedyStop.store(true);
  greedy.join();
  for (const SlotView& view : station.Views()) EXPECT_EQ(view.state, SlotState::kOk) << view.label;
  // Each page sees the end: all four OK.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& data : viewers.Data()) {
          if (LastState(data).find(R"("updatesOk":4,"updatesFailed":0)") == std::string::npos) return false;
        }
        return true;
      },
      20s));
  // The 200 pages, and no more of the greedy client's connections than one address may hold.
  EXPECT_GE(mostOpen.load(), 200U);
  // The pages come from other addresses, so the greedy client can add at most one address's share
  // to their 200.
  EXPECT_LE(mostOpen.load(), 200U + WebLimits().maxConnectionsPerAddress);
  EXPECT_EQ(Get(port, "/api/v1/summary").status, 200);
  viewers.Stop();
  server.Stop();
}

}  // namespace
}  // namespace torv::test
