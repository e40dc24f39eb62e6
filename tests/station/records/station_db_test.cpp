// The station with a database: its records reach a real PostgreSQL server (started by the test)
// exactly once, updates never wait for it, and the headless lines and the summary tell the truth
// about what reached it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "support/no_fork.h"
#include "support/pg_server.h"
#include "support/station_rig.h"

namespace torv::test {
namespace {

using namespace std::chrono_literals;

class StationDb : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_FORK();
    std::string error;
    ASSERT_TRUE(m_server.Init(error)) << error;
    ASSERT_TRUE(m_server.Start(error)) << error;
    ASSERT_TRUE(Sql("CREATE DATABASE line", "postgres"));
  }

  std::optional<std::string> Sql(const std::string& sql, const std::string& database = "line",
                                 const std::vector<std::string>& values = {}) {
    std::string error;
    auto result = m_server.Query(sql, values, database, error);
    EXPECT_TRUE(result.has_value()) << sql << ": " << error;
    return result;
  }

  // Every whole line of the log is in the table exactly once, and nothing else is.
  void ExpectTheLogInTheTable(const std::string& logPath, std::size_t count) {
    const std::vector<std::string> lines = ReadLines(logPath);
    ASSERT_EQ(lines.size(), count);
    for (const std::string& line : lines) {
      EXPECT_EQ(Sql("SELECT count(*) FROM torv_update_records WHERE record = $1::jsonb", "line", {line}), "1")
          << line;
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM torv_update_records"), std::to_string(count));
  }

  PgServer m_server;
};

TEST_F(StationDb, EightDevicesMakeEightRowsEqualToTheirLines) {
  StationRig rig(8);
  StationOptions options;
  options.recordsDb = m_server.Conninfo("torv_admin", "line");
  options.tags = {{"order", "WO-7"}};
  Station& station = rig.MakeStation(options);
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  station.StartAllPresent();
  ASSERT_TRUE(rig.WaitForResults(8));
  ASSERT_TRUE(station.WaitForRecordsForwarded(30s)) << station.Forwarding()->lastError;
  ExpectTheLogInTheTable(rig.RecordPath(), 8);
  EXPECT_EQ(Sql("SELECT count(*) FROM torv_update_records WHERE tags->>'order' = 'WO-7' AND ok"), "8");
  EXPECT_EQ(station.Forwarding()->linesWaiting, 0U);
}

// The database is down while the updates run: they all end and are logged as ever, the station
// says why the records wait, and once the server is up every record arrives, once.
TEST_F(StationDb, ADatabaseDownAtStartHoldsNoUpdateUp) {
  m_server.Stop();
  StationRig rig(3);
  StationOptions options;
  options.recordsDb = m_server.Conninfo("torv_admin", "line") + " connect_timeout=2";
  Station& station = rig.MakeStation(options);
  std::string error;
  ASSERT_TRUE(station.Start(error)) << error;
  station.StartAllPresent();
  ASSERT_TRUE(rig.WaitForResults(3));
  for (const SlotView& view : station.Views()) EXPECT_EQ(view.state, SlotState::kOk) << view.label;
  EXPECT_EQ(ReadLines(rig.RecordPath()).size(), 3U);
  // The forwarder may have failed to connect before the records were written: its count of the
  // waiting ones follows when it next looks at the log.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto forwarding = station.Forwarding();
        return !forwarding->lastError.empty() && forwarding->linesWaiting == 3U;
      },
      30s))
      << station.Forwarding()->linesWaiting << " waiting; " << station.Forwarding()->lastError;
  EXPECT_NE(ForwardingText(*station.Forwarding()).find("3 waiting for the database ("), std::string::npos)
      << ForwardingText(*station.Forwarding());

  // What an SRE alerts on: the failed connections, and how old the oldest waiting record is (the
  // first of the log's lines, which ended before now).
  {
    const auto forwarding = station.Forwarding();
    EXPECT_GT(forwarding->connectErrors, 0U);
    EXPECT_EQ(forwarding->sendErrors, 0U);
    ASSERT_TRUE(forwarding->oldestWaiting.has_value());
    const auto now = std::chrono::system_clock::now();
    EXPECT_LE(*forwarding->oldestWaiting, now);
    EXPECT_GT(*forwarding->oldestWaiting, now - 10min);
  }

  ASSERT_TRUE(m_server.Start(error)) << error;
  ASSERT_TRUE(station.WaitForRecordsForwarded(90s)) << station.Forwarding()->lastError;
  ExpectTheLogInTheTable(rig.RecordPath(), 3);
  EXPECT_FALSE(station.Forwarding()->oldestWaiting.has_value()) << "nothing waits";
}

#ifdef TORV_STATION_DEMO_PATH
struct DemoRun {
  int status = -1;
  std::string out;
};

// torv-station-demo --headless --fast with the database: its headless lines and summary.
DemoRun RunDemo(const std::string& log, const std::string& conninfo, const std::string& tag) {
  const std::string command = std::string("'") + TORV_STATION_DEMO_PATH + "' --headless --fast --log '" +
                              log + "' --records-db \"" + conninfo + "\" --tag '" + tag + "' 2>&1";
  DemoRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The summary's records line.
std::string RecordsSummary(const std::string& out) {
  const std::size_t at = out.find("\nrecords: ", out.find("summary: "));
  if (at == std::string::npos) return {};
  return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

// The summary counts once the last batch is in, and counts rows new in the database; sent again
// after the cursor was lost, the eight are "there already", not "newly in".
TEST_F(StationDb, TheDemosSummaryCountsWhatReachedTheDatabase) {
  TempDir dir;
  const std::string log = dir.Path() + "/updates.jsonl";
  const DemoRun first = RunDemo(log, m_server.Conninfo("torv_admin", "line"), "order=WO-7");
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(RecordsSummary(first.out), "records: 8 newly in the database in this run, 0 waiting")
      << first.out;
  EXPECT_NE(first.out.find("records: the database is reached"), std::string::npos) << first.out;
  ExpectTheLogInTheTable(log, 8);

  ASSERT_TRUE(std::filesystem::remove(log + ".cursor"));
  const DemoRun second = RunDemo(log, m_server.Conninfo("torv_admin", "line"), "order=WO-8");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(RecordsSummary(second.out),
            "records: 8 newly in the database in this run (8 sent again were there already), 0 waiting")
      << second.out;
  ExpectTheLogInTheTable(log, 16);
}

// Records the database refuses as data (a LATIN1 database and a tag it cannot hold) are said as
// refused, line by line and in the summary; none is "reached".
TEST_F(StationDb, RecordsRefusedAsDataAreSaidAndCounted) {
  ASSERT_TRUE(Sql("CREATE DATABASE latin ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0",
                  "postgres"));
  TempDir dir;
  const DemoRun run = RunDemo(dir.Path() + "/updates.jsonl", m_server.Conninfo("torv_admin", "latin"),
                              "line=\xE7\xB7\x9A"
                              "3");
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string summary = RecordsSummary(run.out);
  EXPECT_EQ(summary.rfind("records: 0 newly in the database in this run, 0 waiting; 8 records refused by the "
                          "database, kept in the log only (last: ",
                          0),
            0U)
      << run.out;
  EXPECT_NE(summary.find("LATIN1"), std::string::npos) << summary;
  EXPECT_NE(run.out.find(" refused by the database, kept in the log only (last: "), std::string::npos)
      << run.out;
  EXPECT_EQ(Sql("SELECT count(*) FROM torv_update_records", "latin"), "0");
}

// A database that cannot be reached: the lines say records wait and why, never that they are in.
TEST_F(StationDb, ADatabaseDownIsNeverCalledReached) {
  m_server.Stop();
  TempDir dir;
  const DemoRun run =
      RunDemo(dir.Path() + "/updates.jsonl", m_server.Conninfo("torv_admin", "line"), "order=WO-7");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("all in the database"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("the database is reached"), std::string::npos) << run.out;
  // Said once records start to wait: the first may be one or, on a busy machine, several at once.
  EXPECT_TRUE(std::regex_search(run.out, std::regex(" records: [1-8] waiting for the database \\(")))
      << run.out;
  EXPECT_EQ(RecordsSummary(run.out).rfind("records: 0 newly in the database in this run, 8 waiting (", 0), 0U)
      << run.out;
}
#endif

}  // namespace
}  // namespace torv::test
