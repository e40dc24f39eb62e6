// The record forwarder into a local PostgreSQL server that commits durably (fsync on, as a line's
// server does): records per second for a few batch sizes, and a backlog of 100,000 records drained
// (goal: within 20 s). Each run starts from an empty table and a log the forwarder has not seen.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "station/record_cursor.h"
#include "station/record_forwarder.h"
#include "station/record_id.h"
#include "station/update_record.h"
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
  server.pg.Query("DROP TABLE IF EXISTS torv_update_records, torv_schema_version", {}, "line", error);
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

}  // namespace

BENCHMARK_MAIN();
