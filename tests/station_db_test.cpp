// The station with a database: its records reach a real PostgreSQL server (started by the test)
// exactly once, and updates never wait for it.
#include <gtest/gtest.h>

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
  ASSERT_TRUE(WaitFor([&] { return !station.Forwarding()->lastError.empty(); }, 30s));
  EXPECT_EQ(station.Forwarding()->linesWaiting, 3U);
  EXPECT_NE(ForwardingText(*station.Forwarding()).find("3 waiting for the database ("), std::string::npos)
      << ForwardingText(*station.Forwarding());

  ASSERT_TRUE(m_server.Start(error)) << error;
  ASSERT_TRUE(station.WaitForRecordsForwarded(90s)) << station.Forwarding()->lastError;
  ExpectTheLogInTheTable(rig.RecordPath(), 3);
}

}  // namespace
}  // namespace torv::test
