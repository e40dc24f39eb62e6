// The record forwarder into a local PostgreSQL server that commits durably (fsync on, as a line's
// server does): records per second for a few batch sizes, and a backlog of 100,000 records drained
// (goal: within 20 s). Each run starts from an empty table and a log the forwarder has not seen.
// Then one device's update through the station, its wall time with the database up, down (the
// server stopped) and stalled (SIGSTOP) against the time with no database configured: the update
// must not wait on the database in any of them (goal: each at most 1.01 times).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/emulated_bus.h"
#include "station/records/record_cursor.h"
#include "station/records/record_forwarder.h"
#include "station/records/record_id.h"
#include "station/records/update_record.h"
#include "station/station.h"
#include "support/pg_server.h"

namespace {

struct Server {
  torv::test::PgServer pg{true};
  std::string error;
  bool ready = false;
};

Server& TheServer() {
  static const std::unique_ptr<Server> server = [] {
    auto made = std::make_unique<Server>();
    made->ready = made->pg.Init(made->error) && made->pg.Start(made->error) &&
                  made->pg.Query("CREATE DATABASE line", {}, "postgres", made->error).has_value();
    return made;
  }();
  return *server;
}

// `count` records of the next format (with ids), written as the station would but in one go.
bool WriteLog(const std::string& path, int count) {
  std::FILE* log = std::fopen(path.c_str(), "w");
  if (log == nullptr) return false;
  torv::UpdateRecord record;
  record.host = "bench";
  record.slot = "A";
  record.port = "3-1.4";
  record.vendorId = 0x0A12;
  record.productId = 0x4321;
  record.identity = "normal";
  record.chipId = 0x00C0FFEEU;
  record.chipRev = 2;
  record.memory = "MTP";
  record.imageSha256 = std::string(64, 'c');
  record.imageCustomerId = 0x0042;
  record.texts = {"Update OK!"};
  record.ok = true;
  record.version = "1.8.0";
  const auto base = std::chrono::system_clock::now();
  for (int n = 0; n < count; ++n) {
    record.start = base + std::chrono::milliseconds(n);
    record.end = record.start + std::chrono::seconds(6);
    record.serial = "SN" + std::to_string(n);
    std::string line = torv::FormatRecord(record);
    std::string id;
    if (!torv::NewRecordId(record.end, id)) return false;
    line.insert(line.find(',') + 1, "\"id\":\"" + id + "\",\"tags\":{\"order\":\"WO-7\"},");
    std::fputs(line.c_str(), log);
  }
  return std::fclose(log) == 0;
}

// One drain of `count` records with batches of `batch`: its seconds, or a negative number with the
// reason given to `state`.
double Drain(benchmark::State& state, std::size_t batch, int count) {
  Server& server = TheServer();
  if (!server.ready) {
    state.SkipWithError(server.error.c_str());
    return -1;
  }
  std::string error;
  // CASCADE: the schema's view of each serial's latest record stands on the table.
  if (!server.pg.Query("DROP TABLE IF EXISTS torv_update_records, torv_schema_version CASCADE", {}, "line",
                       error)) {
    state.SkipWithError(("cannot empty the database: " + error).c_str());
    return -1;
  }
  const std::string log = server.pg.Scratch() + "/updates.jsonl";
  std::filesystem::remove(torv::CursorPath(log));
  if (!WriteLog(log, count)) {
    state.SkipWithError("cannot write the log");
    return -1;
  }
  torv::ForwarderOptions options;
  options.logPath = log;
  options.conninfo = server.pg.Conninfo("torv_admin", "line");
  options.batchSize = batch;
  torv::RecordForwarder forwarder(options);
  const auto start = std::chrono::steady_clock::now();
  if (!forwarder.Start(error) || !forwarder.WaitUntilForwarded(std::chrono::minutes(5))) {
    state.SkipWithError(("not forwarded: " + error + forwarder.State().lastError).c_str());
    return -1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  forwarder.Stop();
  const auto rows = server.pg.Query("SELECT count(*) FROM torv_update_records", {}, "line", error);
  if (rows != std::to_string(count)) {
    state.SkipWithError(("rows: " + rows.value_or(error)).c_str());
    return -1;
  }
  return seconds;
}

void BM_ForwardThroughput(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  const auto count = static_cast<int>(state.range(1));
  double seconds = 0;
  for (auto _ : state) {
    const double once = Drain(state, batch, count);
    if (once < 0) return;
    state.SetIterationTime(once);
    seconds += once;
  }
  state.counters["records_per_s"] =
      static_cast<double>(count) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_ForwardThroughput)
    ->ArgNames({"batch", "records"})
    ->Args({1, 1000})
    ->Args({10, 5000})
    ->Args({100, 20000})
    ->Args({500, 20000})
    ->Args({2000, 20000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A station that was cut off from the database for a long while, with the default batch size.
void BM_DrainBacklog100k(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = Drain(state, torv::ForwarderOptions{}.batchSize, 100000);
    if (seconds < 0) return;
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
    state.counters["records_per_s"] = 100000 / seconds;
  }
}
BENCHMARK(BM_DrainBacklog100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// How the database stands while one device is updated.
enum class Db { kNone, kUp, kDown, kStalled };
constexpr std::array<const char*, 4> kDbNames = {"none", "up", "down", "stalled"};

// One device's update by a station whose log already holds `backlog` records the database has not
// seen, so that the forwarder is busy (sending, retrying, or waiting on a stalled server) while
// the update runs. Its wall time in milliseconds, or a negative number with the reason.
double OneUpdateMs(Server& server, Db db, int backlog, int round, std::string& error) {
  const std::string dir = server.pg.Scratch() + "/station-" + std::to_string(round) + "-" +
                          kDbNames[static_cast<std::size_t>(db)];
  std::filesystem::create_directories(dir);
  torv::StationOptions options;
  options.recordPath = dir + "/updates.jsonl";
  options.customerIdText = "00";
  if (db != Db::kNone) options.recordsDb = server.pg.Conninfo("torv_admin", "line");
  if (!WriteLog(options.recordPath, backlog)) {
    error = "cannot write the log";
    return -1;
  }
  if (db == Db::kDown) server.pg.Stop();
  if (db == Db::kStalled) server.pg.Pause();

  double wallMs = -1;
  torv::bench::EmulatedBus bus(1);
  {
    torv::Station station(options, bus.Wiring());
    if (bus.StartStation(station, error)) {
      const auto start = std::chrono::steady_clock::now();
      station.StartAllPresent();
      bus.WaitForResults(1);
      wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (station.Views().front().state != torv::SlotState::kOk) {
        error = "the update failed";
        wallMs = -1;
      }
    }
    // The server comes back before the station stops, so that stopping waits on nothing.
    if (db == Db::kStalled) server.pg.Resume();
    if (db == Db::kDown && !server.pg.Start(error)) wallMs = -1;
    bus.Unroute();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return wallMs;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Rounds of the four cases in turn, so that a change in the machine's load falls on all of them
// alike; the median of each, and its ratio to the update with no database.
void BM_OneUpdateAgainstTheDatabase(benchmark::State& state) {
  const auto rounds = static_cast<int>(state.range(0));
  const auto backlog = static_cast<int>(state.range(1));
  Server& server = TheServer();
  if (!server.ready) {
    state.SkipWithError(server.error.c_str());
    return;
  }
  std::array<std::vector<double>, 4> wallMs;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t db = 0; db < kDbNames.size(); ++db) {
        std::string error;
        const double ms = OneUpdateMs(server, static_cast<Db>(db), backlog, round, error);
        if (ms < 0) {
          state.SkipWithError((std::string(kDbNames[db]) + ": " + error).c_str());
          return;
        }
        wallMs[db].push_back(ms);
      }
    }
    state.SetIterationTime(Median(wallMs[0]) / 1000.0);
  }
  const double none = Median(wallMs[0]);
  state.counters["none_ms"] = none;
  for (std::size_t db = 1; db < kDbNames.size(); ++db) {
    state.counters[std::string(kDbNames[db]) + "_ms"] = Median(wallMs[db]);
    state.counters[std::string(kDbNames[db]) + "_vs_none"] = Median(wallMs[db]) / none;
  }
}
BENCHMARK(BM_OneUpdateAgainstTheDatabase)
    ->ArgNames({"rounds", "backlog"})
    ->Args({3, 1000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
