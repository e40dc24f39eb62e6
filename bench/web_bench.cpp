// Update wall time of a station on emulated devices (real time) with 200 pages watching it over
// event streams, against none: the web server must cost the slots nothing (goal: at most 1.01).
// Each page is a loopback connection of its own address, read by one thread as a browser would.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/station/web/station_web_server.h"
#include "bench/emulated_bus.h"
#include "station/station.h"

namespace {

constexpr std::size_t kDevices = 4;

// Sends the event stream request over a blocking socket and returns without reading the answer,
// which the benchmark's reader thread drains. The caller owns the returned descriptor; on -1
// nothing is left open.
int OpenStream(std::uint16_t port, int index) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Index 0 ends in .1.1, 199 in .1.200 and 250 in .2.1, so the last part stays within 1..250. The
  // local port is left 0 for the kernel to choose.
  const std::string from = "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const std::string request =
      "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // MSG_NOSIGNAL makes a connection closed by the server an error return instead of a SIGPIPE that
  // would end the process.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

double g_noStreamsWallMs = 0;

void BM_UpdateWallTimeWithEventStreams(benchmark::State& state) {
  const auto streams = static_cast<int>(state.range(0));
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Client and server share this process, so 200 pages take about 400 descriptors.
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &files);
  char dir[] = "/tmp/torv-web-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  double wallMs = 0;
  for (auto _ : state) {
    torv::bench::EmulatedBus bus(kDevices);
    torv::StationOptions options;
    options.recordPath = std::string(dir) + "/updates.jsonl";
    options.customerIdText = "00";
    // Declared before the station, so it outlives the sink that refers to it.
    std::atomic<std::size_t> results{0};
    torv::Station station(options, bus.Wiring());
    station.SetEventSink([&results](const torv::SlotEvent& event) {
      if (event.kind == torv::SlotEventKind::kResult) results.fetch_add(1);
    });
    bus.Route(station);
    std::string error;
    if (!station.Start(error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    torv::StationWebServer server("", 0, torv::WebSourceFor(station, bus.clock, "bench"));
    if (!server.Start(error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::vector<pollfd> pages;
    for (int i = 0; i < streams; ++i) {
      const int fd = OpenStream(server.Port(), i);
      if (fd >= 0) pages.push_back({fd, POLLIN, 0});
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char buffer[16384];
      while (!stop.load()) {
        // Without pages this only sleeps 50 ms a round. Data left after one recv makes the next
        // poll return at once.
        if (poll(pages.data(), pages.size(), 50) <= 0) continue;
        for (pollfd& page : pages) {
          if ((page.revents & POLLIN) != 0) (void)recv(page.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        }
      }
    });
    // Keeps device discovery and connection set-up out of the measurement: the clock starts once
    // the devices have views, the station is idle and the server counts the requested streams.
    while (station.Views().size() < kDevices || !station.Idle() ||
           server.EventStreams() < static_cast<std::size_t>(streams))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));

    const auto start = std::chrono::steady_clock::now();
    station.StartAllPresent();
    while (results.load() < kDevices) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The loop above looks every 2 ms, so the figure can trail the last result by about that much.
    wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wallMs / 1000.0);
    // Results were counted whatever their outcome, and an update that fails early would pass for a
    // fast one.
    for (const torv::SlotView& view : station.Views()) {
      if (view.state != torv::SlotState::kOk) state.SkipWithError("an update failed");
    }
    // The reader must be gone before its descriptors are closed, as a closed number can be reused.
    // Its poll timeout lets it notice the flag within about 50 ms.
    stop.store(true);
    reader.join();
    server.Stop();
    for (const pollfd& page : pages) close(page.fd);
    bus.Unroute();
  }
  // The run without streams leaves its time for the later one: 1010 ms against 1000 ms gives 1.01.
  // With no baseline the ratio is reported as 0.
  if (streams == 0) g_noStreamsWallMs = wallMs;
  state.counters["wall_ms"] = wallMs;
  state.counters["vs_no_streams"] = g_noStreamsWallMs > 0 ? wallMs / g_noStreamsWallMs : 0;
  std::error_code ignored;  // a directory left in /tmp is no reason to fail the benchmark
  std::filesystem::remove_all(dir, ignored);
}
// Arg(0) must stay first, since it supplies the baseline. Manual time makes the reported figure
// the one passed to SetIterationTime.
BENCHMARK(BM_UpdateWallTimeWithEventStreams)
    ->Arg(0)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
