// The station's result outputs. One device's update through the station, its wall time with a
// webhook receiver that never answers and with a result hook that hangs, against the time with
// neither: the update must not wait on them (goal: each at most 1.01 times). Then a backlog of
// 10,000 records posted to a local receiver (goal: within 10 s). The receiver is the tests' Python
// one on loopback, which checks every signature as it goes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/emulated_bus.h"
#include "station/outputs/webhook_sender.h"
#include "station/records/record_id.h"
#include "station/station.h"
#include "station/records/update_record.h"

namespace {

// The directory is made on the first call and its name kept, so logs, receiver files and the
// secret of one run share it. mkdtemp fills in the X's in place.
std::string Scratch() {
  static const std::string dir = [] {
    std::string path = std::filesystem::temp_directory_path().string() + "/torv-outputs-bench-XXXXXX";
    return mkdtemp(path.data()) != nullptr ? path : std::string();
  }();
  return dir;
}

// Each call writes the same contents to the same path, so the receiver and the sender that posts
// to it work from one secret.
std::string SecretFile() {
  const std::string path = Scratch() + "/secret";
  std::ofstream(path, std::ios::trunc) << "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw\n";
  chmod(path.c_str(), 0600);
  return path;
}

// The Python receiver, gone with this object.
class Receiver {
 public:
  Receiver(const std::string& mode, const std::string& name) : m_out(Scratch() + "/" + name + ".received") {
    const std::string portFile = m_out + ".port";
    // Leftovers go before the fork: the wait below takes the port file's existence as the sign
    // that the receiver is up, and an old one would give a stale port.
    std::filesystem::remove(m_out);
    std::filesystem::remove(portFile);
    std::vector<std::string> arguments = {
        TORV_PYTHON3, TORV_WEBHOOK_RECEIVER, "--secret-file", SecretFile(), "--out",
        m_out,        "--port-file",         portFile,        "--mode",     mode};
    // The pointers lead into `arguments`, which must stay unchanged until execv. The closing null
    // ends the list, as execv requires.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit keeps the child from running the parent's exit
      // handlers or flushing its copied stdio buffers.
      _exit(127);
    }
    // Waits at most 2000 times 10 ms, about 20 s.
    for (int i = 0; i < 2000 && !std::filesystem::exists(portFile); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(portFile) >> m_port;
  }
  ~Receiver() {
    kill(m_pid, SIGKILL);
    // Reaps the killed child, so that no zombie stays behind while the benchmark goes on.
    waitpid(m_pid, nullptr, 0);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/units"; }
  // Counts the newlines in the receiver's output file, taking one line per request; a file that
  // does not exist yet gives 0.
  std::size_t Requests() const {
    std::ifstream file(m_out);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(file), {}, '\n'));
  }

 private:
  std::string m_out;
  pid_t m_pid = -1;
  int m_port = 0;
};

// Writes `count` successful records that differ in times, serial and id. Starts are 1 ms apart and
// each record lasts 6 s: number 3 starts at base + 3 ms, ends at base + 6003 ms and has the serial
// SN3.
bool WriteLog(const std::string& path, int count) {
  std::FILE* log = std::fopen(path.c_str(), "w");
  if (log == nullptr) return false;
  torv::UpdateRecord record;
  record.host = "bench";
  record.slot = "A";
  record.port = "3-1.4";
  record.identity = "normal";
  record.memory = "MTP";
  record.imageSha256 = std::string(64, 'c');
  record.texts = {"Update OK!"};
  record.ok = true;
  record.version = "1.8.0";
  const auto base = std::chrono::system_clock::now();
  for (int n = 0; n < count; ++n) {
    record.start = base + std::chrono::milliseconds(n);
    record.end = record.start + std::chrono::seconds(6);
    record.serial = "SN" + std::to_string(n);
    if (!torv::NewRecordId(record.end, record.id)) return false;
    std::fputs(torv::FormatRecord(record).c_str(), log);
  }
  // Closing writes out what is still buffered, so a failure here means the log may be incomplete.
  return std::fclose(log) == 0;
}

enum class Output { kNone, kStalledReceiver, kHangingHook };
// Indexed by the value of Output, so both must keep the same order and length; the benchmark also
// casts its loop index back to Output.
constexpr std::array<const char*, 3> kOutputNames = {"none", "stalled_receiver", "hanging_hook"};

// One device's update by a station whose log holds `backlog` records its outputs have not seen, so
// that they are busy (a receiver that never answers, hooks that hang) while the update runs.
double OneUpdateMs(Output output, int backlog, int round, std::string& error) {
  // Round and case are both in the name, as in station-0-hanging_hook, so no two updates of a run
  // share a log.
  const std::string dir =
      Scratch() + "/station-" + std::to_string(round) + "-" + kOutputNames[static_cast<std::size_t>(output)];
  std::filesystem::create_directories(dir);
  torv::StationOptions options;
  options.recordPath = dir + "/updates.jsonl";
  options.customerIdText = "00";
  // The log is filled before the station is constructed, so the backlog is already there when its
  // outputs start.
  if (!WriteLog(options.recordPath, backlog)) {
    error = "cannot write the log";
    return -1;
  }
  // Declared ahead of the bus and the station, so the receiver is killed only after both are gone.
  std::unique_ptr<Receiver> receiver;
  if (output == Output::kStalledReceiver) {
    receiver = std::make_unique<Receiver>("hang", "stalled-" + std::to_string(round));
    options.outputs.postResults = receiver->Url();
    options.outputs.postSecretFile = SecretFile();
  }
  if (output == Output::kHangingHook) {
    const std::string hook = dir + "/hang";
    // Sleeps for 300 s so that the hook is still running when the station's outputs are looked at
    // after the update.
    std::ofstream(hook) << "#!/bin/sh\nsleep 300\n";
    chmod(hook.c_str(), 0700);
    options.outputs.onResult = {hook};
  }
  // Stays or becomes negative when anything fails, with the reason in `error`; the caller tests
  // for a value below 0.
  double wallMs = -1;
  torv::bench::EmulatedBus bus(1);
  {
    torv::Station station(options, bus.Wiring());
    if (bus.StartStation(station, error)) {
      // The clock starts once StartStation has returned, so finding the device and letting it
      // settle are not in the figure.
      const auto start = std::chrono::steady_clock::now();
      station.StartAllPresent();
      bus.WaitForResults(1);
      wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (station.Views().front().state != torv::SlotState::kOk) {
        error = "the update failed";
        wallMs = -1;
      }
      // These checks prove that the case was what it claims to be: a delivered record would mean
      // the receiver was not stalled, and no running hook would mean nothing was hanging. Either
      // way the time is thrown away.
      const torv::ResultOutputsState state = station.Outputs();
      if (output == Output::kStalledReceiver && (!state.webhook || state.webhook->delivered != 0)) {
        error = "the stalled receiver took a record";
        wallMs = -1;
      }
      if (output == Output::kHangingHook && (!state.hooks || state.hooks->runningNow == 0)) {
        error = "no hook was hanging";
        wallMs = -1;
      }
    }
    // Has to come before the station is destroyed at the end of this block, because the routed
    // callback holds a reference to it.
    bus.Unroute();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return wallMs;
}

// Takes a copy because it sorts, and needs at least one value. 5, 1, 3 gives 3; 4, 1, 3, 2 gives
// the mean of the middle two, 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Rounds of the three cases in turn, so that a change in the machine's load falls on all alike.
void BM_OneUpdateAgainstOutputs(benchmark::State& state) {
  const auto rounds = static_cast<int>(state.range(0));
  const auto backlog = static_cast<int>(state.range(1));
  std::array<std::vector<double>, 3> wallMs;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t output = 0; output < kOutputNames.size(); ++output) {
        std::string error;
        const double ms = OneUpdateMs(static_cast<Output>(output), backlog, round, error);
        if (ms < 0) {
          state.SkipWithError((std::string(kOutputNames[output]) + ": " + error).c_str());
          return;
        }
        wallMs[output].push_back(ms);
      }
    }
    // The reported time is the median of the case without outputs; the other two cases show only
    // in the counters.
    state.SetIterationTime(Median(wallMs[0]) / 1000.0);
  }
  const double none = Median(wallMs[0]);
  state.counters["none_ms"] = none;
  for (std::size_t output = 1; output < kOutputNames.size(); ++output) {
    state.counters[std::string(kOutputNames[output]) + "_ms"] = Median(wallMs[output]);
    state.counters[std::string(kOutputNames[output]) + "_vs_none"] = Median(wallMs[output]) / none;
  }
}
// The single iteration holds all the repetition: 3 rounds of 3 cases make 9 updates, each with 100
// records waiting.
BENCHMARK(BM_OneUpdateAgainstOutputs)
    ->ArgNames({"rounds", "backlog"})
    ->Args({3, 100})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A station that was cut off from its receiver: 10,000 records waiting, posted one by one (in
// order, each signed) to a receiver on this machine.
void BM_WebhookBacklog10k(benchmark::State& state) {
  constexpr int kRecords = 10000;
  for (auto _ : state) {
    const std::string log = Scratch() + "/backlog.jsonl";
    // The log has the same path on every run, so a cursor left beside it must not carry over to
    // the new log.
    std::filesystem::remove(log + ".webhook-cursor");
    if (!WriteLog(log, kRecords)) {
      state.SkipWithError("cannot write the log");
      return;
    }
    Receiver receiver("ok", "backlog");
    torv::WebhookOptions options;
    options.logPath = log;
    options.url = receiver.Url();
    options.secretFile = SecretFile();
    torv::WebhookSender sender(options);
    std::string error;
    // Writing the log and starting the receiver are already done, so the time covers the sender's
    // start and the deliveries.
    const auto start = std::chrono::steady_clock::now();
    // The limit of five minutes is far above the goal, so a slow run still yields a figure instead
    // of an error.
    if (!sender.Start(error) || !sender.WaitUntilDelivered(std::chrono::minutes(5))) {
      state.SkipWithError(("not delivered: " + error + sender.State().lastError).c_str());
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.Stop();
    const torv::WebhookState done = sender.State();
    // Checks the receiver's own count rather than the sender's. More requests than records is
    // accepted, as a record may be posted again.
    if (receiver.Requests() < kRecords) {
      state.SkipWithError(("the receiver did not get every record: " + std::to_string(receiver.Requests()) +
                           " requests, " + std::to_string(done.delivered) + " delivered, " +
                           std::to_string(done.skipped) + " skipped, " + done.lastError + done.notice)
                              .c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
    // A run of 8 s, for example, gives 1250 records per second.
    state.counters["records_per_s"] = kRecords / seconds;
  }
}
BENCHMARK(BM_WebhookBacklog10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
