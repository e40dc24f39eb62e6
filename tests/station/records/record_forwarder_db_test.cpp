// The record forwarder against a real PostgreSQL server that each test starts for itself: every
// record reaches the database exactly once whatever the server does (down, killed, stopped,
// refusing us) and however the log is rotated.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "station/records/record_cursor.h"
#include "station/records/record_forwarder.h"
#include "station/records/record_id.h"
#include "station/records/update_record.h"
#include "support/no_fork.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace torv::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 60s;  // a loaded machine; the tests end as soon as what they wait for is there

// A record as the station writes it; `withId` makes it one of the next format (id and tags).
std::string Line(int n, const std::string& host, bool withId) {
  UpdateRecord record;
  record.start =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1797399859123 + n * 60000LL));
  record.end = record.start + std::chrono::milliseconds(6000 + n);
  record.host = host;
  record.slot = std::string(1, static_cast<char>('A' + n % 8));
  record.port = "3-1." + std::to_string(n % 8 + 1);
  record.serial = "SN" + std::to_string(1000 + n);
  record.vendorId = 0x0A12;
  record.productId = 0x4321;
  record.identity = "normal";
  record.chipId = 0x00C0FFEEU;
  record.chipRev = 2;
  record.memory = "MTP";
  record.imageSha256 = std::string(64, 'c');
  record.imageCustomerId = 0x0042;
  record.ok = n % 5 != 0;
  record.texts = {record.ok ? "Update OK!" : "Update Fail!"};
  record.version = "1.8.0";
  if (withId) {
    EXPECT_TRUE(NewRecordId(record.end, record.id));
    record.tags = {{"order", "WO-7"}, {"line", "3"}};
  }
  std::string line = FormatRecord(record);
  if (!withId) {
    // A line as the station wrote it before records had ids and tags (or outcomes and packages).
    const std::string format = "\"format\":" + std::to_string(RECORD_FORMAT);
    line.replace(line.find(format), format.size(), "\"format\":1");
    line.erase(line.find(",\"tags\":{}"), 10);
    line.erase(line.find(",\"outcome\":"), line.find(",\"interrupted\":") - line.find(",\"outcome\":"));
  }
  return line;
}

class RecordForwarderDb : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_FORK();
    std::string error;
    ASSERT_TRUE(m_server.Init(error)) << error;
    ASSERT_TRUE(m_server.Start(error)) << error;
    ASSERT_TRUE(Sql("CREATE ROLE station LOGIN PASSWORD 'station-secret'", {}, "postgres"));
    ASSERT_TRUE(Sql("CREATE DATABASE line OWNER station", {}, "postgres"));
    m_dir = m_server.Scratch();
    WritePassFile("station-secret");
  }

  void WritePassFile(const std::string& password) {
    const std::string path = m_dir + "/pgpass";
    std::ofstream(path, std::ios::trunc)
        << "*:*:*:station:" << password << "\n*:*:*:viewer:viewer-secret\n"
        << "*:*:*:torv_owner:owner-secret\n*:*:*:torv_station:station-secret\n"
        << "*:*:*:torv_reader:reader-secret\n";
    chmod(path.c_str(), 0600);
  }

  // One statement as the superuser; a failure of the test when it fails.
  std::optional<std::string> Sql(const std::string& sql, const std::vector<std::string>& values = {},
                                 const std::string& database = "line") const {
    std::string error;
    std::optional<std::string> answer = m_server.Query(sql, values, database, error);
    if (!answer) ADD_FAILURE() << error;
    return answer;
  }

  ForwarderOptions Options(const std::string& log, const std::string& user = "station") const {
    ForwarderOptions options;
    options.logPath = m_dir + "/" + log;
    options.conninfo = m_server.Conninfo(user, "line") + " passfile=" + m_dir + "/pgpass";
    options.batchSize = 16;
    options.timeouts.connect = 2s;
    options.timeouts.statement = 2s;
    options.retryFirst = 20ms;
    options.retryMost = 200ms;
    options.pollInterval = 50ms;
    return options;
  }

  std::vector<std::string> Append(const std::string& log, int first, int count,
                                  const std::string& host = "st-1", bool withIds = true) {
    RecordLog writer;
    std::string error;
    EXPECT_TRUE(writer.Open(m_dir + "/" + log, error)) << error;
    std::vector<std::string> lines;
    for (int n = first; n < first + count; ++n) {
      lines.push_back(Line(n, host, withIds && n % 2 == 0));
      EXPECT_TRUE(writer.Append(lines.back(), error)) << error;
    }
    return lines;
  }

  // One statement as `user` (a password from the pass file): empty when it went through, else the
  // server's message.
  std::string AsRole(const std::string& user, const std::string& database, const std::string& sql) const {
    PGconn* conn =
        PQconnectdb((m_server.Conninfo(user, database) + " passfile=" + m_dir + "/pgpass").c_str());
    std::string message;
    if (PQstatus(conn) != CONNECTION_OK) {
      message = PQerrorMessage(conn);
    } else {
      PGresult* result = PQexec(conn, sql.c_str());
      const ExecStatusType status = PQresultStatus(result);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        message = primary != nullptr ? primary : "failed";
      }
      PQclear(result);
    }
    PQfinish(conn);
    return message;
  }

  // The cursor, if there is one yet, marks nothing of the log as sent.
  bool NothingMarkedSent(const std::string& log) const {
    LogCursor cursor;
    std::string error;
    if (!ReadCursor(CursorPath(m_dir + "/" + log), cursor, error)) return false;
    return std::all_of(cursor.files.begin(), cursor.files.end(),
                       [](const CursorFile& f) { return f.offset == 0; });
  }

  long Rows(const std::string& where = "true") const {
    const auto count = Sql("SELECT count(*) FROM torv_update_records WHERE " + where);
    return count ? std::stol(*count) : -1;
  }

  // Each line is in the table once, as the jsonb of what was written, and nothing else is.
  // What schema 3 added, taken away again: the table as schema 2 made it.
  void UndoSchema3() const {
    for (const char* statement :
         {"DROP TRIGGER torv_update_records_outcome ON torv_update_records",
          "DROP FUNCTION torv_update_records_outcome()", "DROP VIEW torv_serial_latest",
          "ALTER TABLE torv_update_records DROP COLUMN outcome, DROP COLUMN refusal, DROP COLUMN "
          "package_name, "
          "DROP COLUMN package_version, DROP COLUMN package_sha256, DROP COLUMN package_key, DROP COLUMN "
          "package_trust, DROP COLUMN kind, DROP COLUMN check_result, DROP COLUMN check_offset, DROP COLUMN "
          "forced",
          "CREATE VIEW torv_serial_latest AS SELECT DISTINCT ON (serial) serial, ended_at, ok, interrupted, "
          "host, "
          "slot, port, texts, work_order, tags, id FROM torv_update_records WHERE serial IS NOT NULL AND "
          "serial "
          "<> '' ORDER BY serial, ended_at DESC NULLS LAST, id DESC",
          "ALTER VIEW torv_serial_latest OWNER TO station", "UPDATE torv_schema_version SET version = 2"})
      ASSERT_TRUE(Sql(statement)) << statement;
  }

  // Inserts record n as a program of schema 2 writes and sends it: a line of format 2, its 21
  // columns, in its one statement.
  void InsertAsSchema2Program(int n) const {
    std::string line = Line(n, "old", true);
    const std::string format = "\"format\":" + std::to_string(RECORD_FORMAT);
    line.replace(line.find(format), format.size(), "\"format\":2");
    line.erase(line.find(",\"outcome\":"), line.find(",\"interrupted\":") - line.find(",\"outcome\":"));
    RecordRow row;
    ASSERT_TRUE(MakeRecordRow(line, row));
    std::string columns;
    std::string selected;
    std::string arrays;
    std::vector<std::string> values;
    for (std::size_t c = 0; c < kRecordColumnsOfSchema2; ++c) {
      const RecordColumn& column = kRecordColumns[c];
      const bool isArray = std::string_view(column.type).ends_with("[]");
      const std::string separator = c > 0 ? ", " : "";
      columns += separator + column.name;
      selected += separator + column.name + (isArray ? std::string("::") + column.type : "");
      arrays += separator + "$" + std::to_string(c + 1) + "::" + (isArray ? "text" : column.type) + "[]";
      std::string literal = "{";
      if (row.values[c]) {
        literal += '"';
        for (const char ch : *row.values[c]) {
          if (ch == '"' || ch == '\\') literal += '\\';
          literal += ch;
        }
        literal += '"';
      } else {
        literal += "NULL";
      }
      values.push_back(literal + "}");
    }
    ASSERT_TRUE(Sql("INSERT INTO torv_update_records (" + columns + ") SELECT " + selected + " FROM unnest(" +
                        arrays + ") AS r(" + columns + ") ON CONFLICT (id) DO NOTHING",
                    values));
  }

  void ExpectEachOnce(const std::vector<std::string>& lines) const {
    std::string array = "[";
    for (const std::string& line : lines) array += (array.size() > 1 ? "," : "") + line;
    array += "]";
    EXPECT_EQ(Sql("SELECT coalesce(string_agg(l.r::text, E'\\n'), '') FROM jsonb_array_elements($1::jsonb) "
                  "AS l(r) WHERE (SELECT count(*) FROM torv_update_records t WHERE t.record = l.r) <> 1",
                  {array}),
              "")
        << "lines not in the table exactly once";
    EXPECT_EQ(Rows(), static_cast<long>(lines.size()));
  }

  template <typename Condition>
  static bool WaitFor(Condition condition, std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  PgServer m_server;
  std::string m_dir;
};

TEST_F(RecordForwarderDb, EveryLineBecomesOneRowEqualToIt) {
  std::vector<std::string> lines = Append("updates.jsonl", 0, 8);
  // Another program's text, and a record still being written.
  const std::string torn = Line(8, "st-1", true);
  {
    std::ofstream log(m_dir + "/updates.jsonl", std::ios::app);
    log << "not a record\n" << torn.substr(0, 40);
  }
  RecordForwarder forwarder(Options("updates.jsonl"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  ExpectEachOnce(lines);
  ForwarderState state = forwarder.State();
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(state.delivered, 8U);
  EXPECT_EQ(state.alreadyThere, 0U);
  EXPECT_EQ(state.skipped, 1U);
  EXPECT_EQ(state.linesWaiting, 0U);
  EXPECT_TRUE(state.lastDelivery.has_value());
  EXPECT_EQ(state.lastError, "");

  // The typed columns of a record with an id and tags.
  const std::string& tagged = lines[2];
  const std::string id = tagged.substr(tagged.find("\"id\":\"") + 6, 36);
  EXPECT_EQ(
      Sql("SELECT concat_ws('|', started_at = $2::timestamptz, ended_at - started_at, host, slot, "
          "port, serial, usb, identity, to_hex(chip_id), chip_rev, memory, length(image_sha256), "
          "to_hex(customer_id), ok, interrupted, texts::text, tags->>'order', program_version, "
          "record_format) FROM torv_update_records WHERE id = $1::uuid",
          {id, "2026-12-16T05:46:19.123Z"}),
      "t|00:00:06.002|st-1|C|3-1.3|SN1002|0A12:4321|normal|c0ffee|2|MTP|64|42|t|f|{\"Update OK!\"}|WO-7|"
      "1.8.0|" +
          std::to_string(RECORD_FORMAT));
  // An old-format line got the id derived from its bytes.
  EXPECT_EQ(Sql("SELECT count(*) FROM torv_update_records WHERE id = $1::uuid", {DerivedRecordId(lines[1])}),
            "1");

  // The torn line, once whole, goes too.
  {
    std::ofstream log(m_dir + "/updates.jsonl", std::ios::app);
    log << torn.substr(40);
  }
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  lines.push_back(torn);
  ExpectEachOnce(lines);
  forwarder.Stop();
  EXPECT_FALSE(forwarder.State().running);
}

TEST_F(RecordForwarderDb, TimeOutsAndKeepalivesSetUnlessTheConnectionStringSetsThem) {
  DatabaseTimeouts timeouts;
  timeouts.connect = 3s;
  timeouts.keepalive = 12s;
  std::string error;
  RecordDatabase ours(Options("updates.jsonl").conninfo, timeouts);
  ASSERT_EQ(ours.Connect(-1, error), DatabaseResult::kOk) << error;
  EXPECT_EQ(ours.Setting("connect_timeout"), "3");
  EXPECT_EQ(ours.Setting("keepalives"), "1");
  EXPECT_EQ(ours.Setting("keepalives_idle"), "6");
  EXPECT_EQ(ours.Setting("keepalives_interval"), "3");
  EXPECT_EQ(ours.Setting("keepalives_count"), "2");
  EXPECT_EQ(ours.Setting("tcp_user_timeout"), "12000");
  EXPECT_EQ(ours.Setting("fallback_application_name"), "torv-station");
  EXPECT_EQ(ours.Setting("client_encoding"), "UTF8");

  RecordDatabase theirs(
      Options("updates.jsonl").conninfo + " connect_timeout=9 keepalives_idle=30 application_name=line3",
      timeouts);
  ASSERT_EQ(theirs.Connect(-1, error), DatabaseResult::kOk) << error;
  EXPECT_EQ(theirs.Setting("connect_timeout"), "9");
  EXPECT_EQ(theirs.Setting("keepalives_idle"), "30");
  EXPECT_EQ(theirs.Setting("keepalives_interval"), "3");
  EXPECT_EQ(Sql("SELECT string_agg(DISTINCT application_name, ',') FROM pg_stat_activity WHERE usename = "
                "'station'"),
            "line3,torv-station");
}

TEST_F(RecordForwarderDb, ServerDownAtStartThenEveryRecordOnce) {
  m_server.Stop();
  const std::vector<std::string> lines = Append("updates.jsonl", 0, 40);
  RecordForwarder forwarder(Options("updates.jsonl"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return !forwarder.State().lastError.empty(); }));
  ForwarderState state = forwarder.State();
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state.linesWaiting, 40U);
  EXPECT_GT(state.bytesWaiting, 40U * 300U);
  EXPECT_NE(state.lastError.find("socket"), std::string::npos) << state.lastError;
  EXPECT_TRUE(NothingMarkedSent("updates.jsonl"));

  ASSERT_TRUE(m_server.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  ExpectEachOnce(lines);
  EXPECT_EQ(forwarder.State().lastError, "");
}

TEST_F(RecordForwarderDb, ServerKilledInTheMiddleOfABatchThenEveryRecordOnce) {
  std::vector<std::string> lines = Append("updates.jsonl", 0, 20);
  RecordForwarder forwarder(Options("updates.jsonl"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;

  // Hold the table, so the next batch's insert is inside its transaction when the server dies.
  PGconn* holder = PQconnectdb(m_server.Conninfo("torv_admin", "line").c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  PQclear(PQexec(holder, "BEGIN"));
  PGresult* locked = PQexec(holder, "LOCK TABLE torv_update_records IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
  PQclear(locked);
  const std::vector<std::string> more = Append("updates.jsonl", 20, 40);
  lines.insert(lines.end(), more.begin(), more.end());
  forwarder.Wake();
  ASSERT_TRUE(WaitFor([&] {
    return Sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'torv-station' AND "
               "wait_event_type = 'Lock'") == "1";
  }));
  m_server.Kill();
  PQfinish(holder);
  ASSERT_TRUE(m_server.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  ExpectEachOnce(lines);
  EXPECT_EQ(forwarder.State().delivered, 60U);
}

TEST_F(RecordForwarderDb, ServerStoppedLongerThanTheTimeOutsThenContinued) {
  std::vector<std::string> lines = Append("updates.jsonl", 0, 5);
  RecordForwarder forwarder(Options("updates.jsonl"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;

  m_server.Pause();
  const std::vector<std::string> more = Append("updates.jsonl", 5, 10);
  lines.insert(lines.end(), more.begin(), more.end());
  forwarder.Wake();
  // The insert waits on a socket that the kernel still answers: our deadline ends it. (A batch may
  // have left before the last lines were written: they are counted at the next look.)
  ASSERT_TRUE(WaitFor([&] {
    const ForwarderState now = forwarder.State();
    return !now.lastError.empty() && now.linesWaiting == 10;
  }));
  ForwarderState state = forwarder.State();
  EXPECT_NE(state.lastError.find("no answer from the database server"), std::string::npos) << state.lastError;
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state.linesWaiting, 10U);
  // The next attempts end by themselves as well: the forwarder is never stuck on the server.
  const std::uint64_t failed = state.failedAttempts;
  ASSERT_TRUE(WaitFor([&] { return forwarder.State().failedAttempts >= failed + 2; }));

  m_server.Resume();
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  ExpectEachOnce(lines);
}

TEST_F(RecordForwarderDb, StopReturnsWhileTheServerIsStopped) {
  Append("updates.jsonl", 0, 3);
  ForwarderOptions slow = Options("updates.jsonl");
  slow.timeouts.statement = 600s;
  slow.timeouts.connect = 600s;
  RecordForwarder patient(slow);
  std::string error;
  m_server.Pause();
  ASSERT_TRUE(patient.Start(error)) << error;
  std::this_thread::sleep_for(200ms);  // inside its connection attempt, which would last ten minutes
  const auto before = std::chrono::steady_clock::now();
  patient.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_FALSE(patient.State().running);
  m_server.Resume();
}

TEST_F(RecordForwarderDb, WrongPasswordIsShownAndRecordsKept) {
  WritePassFile("not-the-password");
  Append("updates.jsonl", 0, 4);
  RecordForwarder forwarder(Options("updates.jsonl"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return !forwarder.State().lastError.empty(); }));
  const ForwarderState state = forwarder.State();
  EXPECT_NE(state.lastError.find("password authentication failed for user \"station\""), std::string::npos)
      << state.lastError;
  EXPECT_EQ(state.lastError.find("not-the-password"), std::string::npos);
  EXPECT_EQ(state.linesWaiting, 4U);
  EXPECT_TRUE(NothingMarkedSent("updates.jsonl"));

  WritePassFile("station-secret");
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  EXPECT_EQ(Rows(), 4);
}

TEST_F(RecordForwarderDb, NoRightOnTheTableIsShownAndRecordsKept) {
  // The station made the tables; a role that may read the schema version but not insert.
  Append("station.jsonl", 0, 1);
  {
    RecordForwarder maker(Options("station.jsonl"));
    std::string error;
    ASSERT_TRUE(maker.Start(error)) << error;
    ASSERT_TRUE(maker.WaitUntilForwarded(kPatience)) << maker.State().lastError;
  }
  ASSERT_TRUE(Sql("CREATE ROLE viewer LOGIN PASSWORD 'viewer-secret'", {}, "postgres"));
  ASSERT_TRUE(Sql("GRANT SELECT ON torv_schema_version TO viewer"));
  const std::vector<std::string> lines = Append("viewer.jsonl", 100, 6, "st-2");
  RecordForwarder forwarder(Options("viewer.jsonl", "viewer"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return !forwarder.State().lastError.empty(); }));
  EXPECT_EQ(forwarder.State().lastError, "permission denied for table torv_update_records");
  EXPECT_EQ(forwarder.State().linesWaiting, 6U);

  // ON CONFLICT (id) reads the ids: a station needs that much of SELECT, and no more.
  ASSERT_TRUE(Sql("GRANT INSERT, SELECT (id) ON torv_update_records TO viewer"));
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  EXPECT_EQ(Rows("host = 'st-2'"), 6);
  EXPECT_EQ(forwarder.State().lastError, "");
}

// A newer schema stops forwarding unless its compatible_from takes this program's version (an
// additive step: older stations keep writing).
TEST_F(RecordForwarderDb, NewerSchemaStopsForwardingUnlessItTakesOurs) {
  ASSERT_TRUE(Sql("CREATE TABLE torv_schema_version (version integer PRIMARY KEY, compatible_from integer)"));
  ASSERT_TRUE(Sql("INSERT INTO torv_schema_version VALUES (1, NULL), (2, 1), (99, 5)"));
  ASSERT_TRUE(Sql("ALTER TABLE torv_schema_version OWNER TO station"));
  Append("updates.jsonl", 0, 3);
  {
    RecordForwarder forwarder(Options("updates.jsonl"));
    std::string error;
    ASSERT_TRUE(forwarder.Start(error)) << error;
    ASSERT_TRUE(WaitFor([&] { return forwarder.State().stoppedForSchema; }));
    const ForwarderState state = forwarder.State();
    EXPECT_NE(
        state.lastError.find("schema version 99, newer than this program's 4 and written only by programs of "
                             "version 5 on"),
        std::string::npos)
        << state.lastError;
    EXPECT_EQ(state.linesWaiting, 3U);
    EXPECT_FALSE(forwarder.WaitUntilForwarded(1s));
    EXPECT_EQ(Sql("SELECT to_regclass('torv_update_records') IS NULL"), "t");
  }
  // Version 100, an additive step from 2 on: this program writes, and leaves the schema alone.
  std::string done;
  std::string error;
  RecordDatabase owner(Options("updates.jsonl").conninfo, DatabaseTimeouts{});
  ASSERT_TRUE(Sql("DELETE FROM torv_schema_version WHERE version = 99"));
  ASSERT_EQ(owner.CreateSchema(-1, done, error), DatabaseResult::kOk) << error;
  ASSERT_TRUE(Sql("INSERT INTO torv_schema_version VALUES (100, 2)"));
  RecordForwarder forwarder(Options("updates.jsonl"));
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  EXPECT_EQ(Rows(), 3);
  ASSERT_EQ(owner.CreateSchema(-1, done, error), DatabaseResult::kOk) << error;
  EXPECT_EQ(done,
            "the update record schema is version 100, newer than this program's 4, and takes its records: "
            "left as it is");
}

TEST_F(RecordForwarderDb, ARecordTheServerRefusesAsDataHoldsUpNoOther) {
  // A database whose encoding cannot hold a euro sign: that record alone is refused.
  ASSERT_TRUE(
      Sql("CREATE DATABASE latin OWNER station ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' "
          "TEMPLATE template0",
          {}, "postgres"));
  std::vector<std::string> lines = Append("updates.jsonl", 0, 7);
  std::string euro = lines[3];
  euro.replace(euro.find("SN1003"), 6, "SN\xE2\x82\xAC");
  {
    RecordLog writer;
    std::string error;
    ASSERT_TRUE(writer.Open(m_dir + "/updates.jsonl", error)) << error;
    ASSERT_TRUE(writer.Append(euro, error)) << error;
  }
  ForwarderOptions options = Options("updates.jsonl");
  options.conninfo = m_server.Conninfo("station", "latin") + " passfile=" + m_dir + "/pgpass";
  RecordForwarder forwarder(options);
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  const ForwarderState state = forwarder.State();
  EXPECT_EQ(state.rejected, 1U);
  EXPECT_EQ(state.delivered, 7U);
  EXPECT_NE(state.rejectedReason.find("LATIN1"), std::string::npos) << state.rejectedReason;
  EXPECT_NE(
      ForwardingText(state).find("all in the database; 1 record refused by the database, kept in the log "
                                 "only (last: "),
      std::string::npos)
      << ForwardingText(state);
  EXPECT_EQ(Sql("SELECT count(*) FROM torv_update_records", {}, "latin"), "7");
}

TEST_F(RecordForwarderDb, TwoStationsIntoOneDatabaseAtOnce) {
  const std::vector<std::string> first = Append("st-1.jsonl", 0, 150, "st-1");
  const std::vector<std::string> second = Append("st-2.jsonl", 0, 150, "st-2");
  // Both find the database empty and make the tables at the same moment.
  RecordForwarder one(Options("st-1.jsonl"));
  RecordForwarder two(Options("st-2.jsonl"));
  std::string error;
  ASSERT_TRUE(one.Start(error)) << error;
  ASSERT_TRUE(two.Start(error)) << error;
  ASSERT_TRUE(one.WaitUntilForwarded(kPatience)) << one.State().lastError;
  ASSERT_TRUE(two.WaitUntilForwarded(kPatience)) << two.State().lastError;
  EXPECT_EQ(Rows("host = 'st-1'"), 150);
  EXPECT_EQ(Rows("host = 'st-2'"), 150);
  EXPECT_EQ(Sql("SELECT string_agg(version || ' from ' || compatible_from, ',') FROM torv_schema_version"),
            "4 from 1");
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  ExpectEachOnce(all);
}

TEST_F(RecordForwarderDb, LogRotatedWithABacklogPending) {
  m_server.Stop();
  std::vector<std::string> lines = Append("updates.jsonl", 0, 30);
  RecordForwarder forwarder(Options("updates.jsonl"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return forwarder.State().linesWaiting == 30; }));

  // The writer held the old file open as it was renamed: a record lands there after the rename.
  const int late = open((m_dir + "/updates.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(late, 0);
  ASSERT_EQ(rename((m_dir + "/updates.jsonl").c_str(), (m_dir + "/updates.jsonl.1").c_str()), 0);
  const std::vector<std::string> after = Append("updates.jsonl", 30, 20);
  forwarder.Wake();
  ASSERT_TRUE(WaitFor([&] { return forwarder.State().linesWaiting == 50; }));
  const std::string straggler = Line(99, "st-1", true);
  ASSERT_EQ(write(late, straggler.data(), straggler.size()), static_cast<ssize_t>(straggler.size()));
  close(late);
  lines.push_back(straggler);
  lines.insert(lines.end(), after.begin(), after.end());

  ASSERT_TRUE(m_server.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  ExpectEachOnce(lines);
  EXPECT_EQ(forwarder.State().alreadyThere, 0U);
}

TEST_F(RecordForwarderDb, LogRotatedWhileTheStationWasDown) {
  std::vector<std::string> lines = Append("updates.jsonl", 0, 10);
  {
    RecordForwarder forwarder(Options("updates.jsonl"));
    std::string error;
    ASSERT_TRUE(forwarder.Start(error)) << error;
    ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  }
  // Records the forwarder never saw, then the rotation, then records in the new file.
  const std::vector<std::string> unsent = Append("updates.jsonl", 10, 15);
  ASSERT_EQ(rename((m_dir + "/updates.jsonl").c_str(), (m_dir + "/updates.jsonl.1").c_str()), 0);
  const std::vector<std::string> after = Append("updates.jsonl", 25, 5);
  lines.insert(lines.end(), unsent.begin(), unsent.end());
  lines.insert(lines.end(), after.begin(), after.end());

  RecordForwarder forwarder(Options("updates.jsonl"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  ExpectEachOnce(lines);
  // The renamed file was found by its inode and resumed at the cursor: nothing went twice.
  EXPECT_EQ(forwarder.State().delivered, 20U);
  EXPECT_EQ(forwarder.State().alreadyThere, 0U);
}

TEST_F(RecordForwarderDb, OldFormatLogOnceEvenAfterItsCursorIsDeleted) {
  std::vector<std::string> lines;
  for (int n = 0; n < 12; ++n) {
    const std::vector<std::string> one = Append("updates.jsonl", n, 1, "st-1", false);
    lines.push_back(one.front());
  }
  for (int round = 0; round < 2; ++round) {
    RecordForwarder forwarder(Options("updates.jsonl"));
    std::string error;
    ASSERT_TRUE(forwarder.Start(error)) << error;
    ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
    // Sent again, they were there: no new row, and not counted as delivered.
    EXPECT_EQ(forwarder.State().delivered, round == 0 ? 12U : 0U);
    EXPECT_EQ(forwarder.State().alreadyThere, round == 0 ? 0U : 12U);
    forwarder.Stop();
    ExpectEachOnce(lines);
    ASSERT_TRUE(std::filesystem::remove(CursorPath(m_dir + "/updates.jsonl")));
  }
}

// The README's insert-only setup, step by step: an owner role owns the database and makes the tables
// (torv-station --create-schema), the station role may insert and no more, the reader may read.
TEST_F(RecordForwarderDb, TheInsertOnlyRecipeLeavesStationsInsertOnly) {
  for (const char* statement :
       {"CREATE ROLE torv_owner LOGIN PASSWORD 'owner-secret'",
        "CREATE ROLE torv_station LOGIN PASSWORD 'station-secret'",
        "CREATE ROLE torv_reader LOGIN PASSWORD 'reader-secret'",
        "CREATE DATABASE torv_line OWNER torv_owner ENCODING 'UTF8' TEMPLATE template0"})
    ASSERT_TRUE(Sql(statement, {}, "postgres"));
  ASSERT_EQ(AsRole("torv_owner", "torv_line", "REVOKE CREATE ON SCHEMA public FROM PUBLIC"), "");
  const std::string station =
      m_server.Conninfo("torv_station", "torv_line") + " passfile=" + m_dir + "/pgpass";

  // Before the owner's step the station says what is missing and who mends it.
  Append("updates.jsonl", 0, 5);
  ForwarderOptions options = Options("updates.jsonl");
  options.conninfo = station;
  {
    RecordForwarder early(options);
    std::string error;
    ASSERT_TRUE(early.Start(error)) << error;
    ASSERT_TRUE(WaitFor([&] { return !early.State().lastError.empty(); }));
    EXPECT_EQ(
        early.State().lastError,
        "the database has no update record tables yet, and this role may not make them (it must own them and "
        "may create in the schema): run torv-station --create-schema as the database's owner");
    EXPECT_EQ(early.State().linesWaiting, 5U);
  }

  // The owner's step, as the program runs it; then again, which changes nothing.
  const std::string owner = m_server.Conninfo("torv_owner", "torv_line") + " passfile=" + m_dir + "/pgpass";
  const auto createSchema = [&](std::string& out) {
    const std::string command =
        std::string("'") + TORV_STATION_PATH + "' --create-schema --records-db \"" + owner + "\" 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  ASSERT_EQ(createSchema(out), 0) << out;
  EXPECT_EQ(out.rfind("torv-station: made the update record schema, version 4 (", 0), 0U) << out;
  EXPECT_EQ(out.find("owner-secret"), std::string::npos);
  out.clear();
  ASSERT_EQ(createSchema(out), 0) << out;
  EXPECT_EQ(out.rfind("torv-station: the update record schema is version 4 and complete (", 0), 0U) << out;
  // As the station role it is refused, with the reason.
  out.clear();
  const std::string asStation = std::string("'") + TORV_STATION_PATH + "' --create-schema --records-db \"" +
                                station + "\" 2>&1; echo \"status $?\"";
  FILE* pipe = popen(asStation.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  EXPECT_NE(out.find("this role may not make or change the update record tables"), std::string::npos) << out;
  EXPECT_NE(out.find("status 1"), std::string::npos) << out;

  for (const char* grant :
       {"GRANT SELECT ON torv_schema_version TO torv_station",
        "GRANT INSERT, SELECT (id) ON torv_update_records TO torv_station",
        "GRANT SELECT ON torv_update_records, torv_schema_version, torv_serial_latest TO torv_reader"})
    ASSERT_EQ(AsRole("torv_owner", "torv_line", grant), "") << grant;

  // Forwarding works as the station role, sending again included (ON CONFLICT reads the ids).
  RecordForwarder forwarder(options);
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  EXPECT_EQ(forwarder.State().delivered, 5U);
  EXPECT_EQ(forwarder.State().notice, "");
  forwarder.Stop();
  ASSERT_TRUE(std::filesystem::remove(CursorPath(options.logPath)));
  RecordForwarder again(options);
  ASSERT_TRUE(again.Start(error)) << error;
  ASSERT_TRUE(again.WaitUntilForwarded(kPatience)) << again.State().lastError;
  EXPECT_EQ(again.State().alreadyThere, 5U);

  // What a station may not do to the records.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"UPDATE torv_update_records SET ok = true WHERE NOT ok",
       "permission denied for table torv_update_records"},
      {"DELETE FROM torv_update_records", "permission denied for table torv_update_records"},
      {"TRUNCATE torv_update_records", "permission denied for table torv_update_records"},
      {"SELECT serial FROM torv_update_records", "permission denied for table torv_update_records"},
      {"DROP TABLE torv_update_records", "must be owner of table torv_update_records"},
      {"UPDATE torv_schema_version SET version = 9", "permission denied for table torv_schema_version"},
      {"CREATE TABLE mine (x integer)", "permission denied for schema public"},
  };
  for (const auto& [statement, message] : refused)
    EXPECT_EQ(AsRole("torv_station", "torv_line", statement), message);
  EXPECT_EQ(Sql("SELECT count(*) FROM torv_update_records", {}, "torv_line"), "5");
  // The reader reads, and only reads.
  EXPECT_EQ(AsRole("torv_reader", "torv_line", "SELECT count(*) FROM torv_serial_latest"), "");
  EXPECT_EQ(AsRole("torv_reader", "torv_line", "DELETE FROM torv_update_records"),
            "permission denied for table torv_update_records");
}

// A database of schema version 1 (made by an older station): an insert-only station of ours writes
// to it and says it is old; the owner's --create-schema upgrades it in place, rows and grants kept.
TEST_F(RecordForwarderDb, AnOlderSchemaIsWrittenThenUpgradedByItsOwner) {
  std::string done;
  std::string error;
  RecordDatabase owner(Options("updates.jsonl").conninfo, DatabaseTimeouts{});
  ASSERT_EQ(owner.CreateSchema(-1, done, error), DatabaseResult::kOk) << error;
  EXPECT_EQ(done, "made the update record schema, version 4");
  // Back to what version 1 made.
  UndoSchema3();
  for (const char* statement :
       {"DROP VIEW torv_serial_latest", "ALTER TABLE torv_update_records DROP COLUMN work_order",
        "DROP INDEX torv_update_records_serial_ended",
        "CREATE INDEX torv_update_records_serial ON torv_update_records (serial)",
        "ALTER TABLE torv_schema_version DROP COLUMN compatible_from",
        "UPDATE torv_schema_version SET version = 1"})
    ASSERT_TRUE(Sql(statement)) << statement;
  ASSERT_TRUE(Sql("CREATE ROLE viewer LOGIN PASSWORD 'viewer-secret'", {}, "postgres"));
  ASSERT_TRUE(Sql("GRANT SELECT ON torv_schema_version TO viewer"));
  ASSERT_TRUE(Sql("GRANT INSERT, SELECT (id) ON torv_update_records TO viewer"));

  Append("updates.jsonl", 0, 6);
  RecordForwarder forwarder(Options("updates.jsonl", "viewer"));
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  EXPECT_EQ(
      forwarder.State().notice,
      "the database's update record schema is version 1, older than this program's 4: records are sent; its "
      "owner upgrades it with torv-station --create-schema");

  ASSERT_EQ(owner.CreateSchema(-1, done, error), DatabaseResult::kOk) << error;
  EXPECT_EQ(done, "upgraded the update record schema from version 1 to 4");
  EXPECT_EQ(
      Sql("SELECT string_agg(version || ':' || coalesce(compatible_from::text, '-'), ',' ORDER BY version) "
          "FROM torv_schema_version"),
      "1:-,4:1");
  EXPECT_EQ(Sql("SELECT count(*) FROM torv_update_records WHERE work_order = 'WO-7'"), "3");
  EXPECT_EQ(Sql("SELECT count(*) FROM torv_serial_latest"), "6");
  EXPECT_EQ(Sql("SELECT to_regclass('torv_update_records_serial') IS NULL"), "t");
  Append("updates.jsonl", 6, 4);
  forwarder.Wake();
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  EXPECT_EQ(Rows(), 10);
}

// What the forwarder does with a record table dropped under it and with a constraint the owner
// added: neither is mended by the station; records wait, visibly, and none is lost.
TEST_F(RecordForwarderDb, ADroppedTableAndAConstraintHoldRecordsBackUntilTheOwnerActs) {
  std::vector<std::string> lines = Append("updates.jsonl", 0, 4);
  RecordForwarder forwarder(Options("updates.jsonl"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;

  // Dropped: not made again while the version table says it is there, even by its owner's station.
  ASSERT_TRUE(Sql("DROP TABLE torv_update_records CASCADE"));
  ASSERT_TRUE(Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'station'"));
  const std::vector<std::string> more = Append("updates.jsonl", 4, 3);
  forwarder.Wake();
  ASSERT_TRUE(WaitFor([&] {
    const ForwarderState now = forwarder.State();
    return now.lastError.find("is missing") != std::string::npos && now.linesWaiting == 3;
  }));
  EXPECT_EQ(
      forwarder.State().lastError,
      "the table torv_update_records is missing, though torv_schema_version says schema version 4: records "
      "wait in the log until it is restored, or made again (empty) by torv-station --create-schema run as "
      "the "
      "database's owner");
  EXPECT_EQ(forwarder.State().linesWaiting, 3U);
  EXPECT_EQ(Sql("SELECT to_regclass('torv_update_records') IS NULL"), "t");
  std::string done;
  RecordDatabase owner(Options("updates.jsonl").conninfo, DatabaseTimeouts{});
  ASSERT_EQ(owner.CreateSchema(-1, done, error), DatabaseResult::kOk) << error;
  EXPECT_EQ(done,
            "made the table torv_update_records again, empty (torv_schema_version said schema version 4)");
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  ExpectEachOnce(more);

  // A constraint violation (class 23) holds this record and every later one back: the rule is the
  // owner's and may change (a work order not entered yet); a data exception (class 22) would not.
  ASSERT_TRUE(Sql("ALTER TABLE torv_update_records ADD CONSTRAINT serial_known CHECK (serial <> 'SN1008')"));
  const std::vector<std::string> held = Append("updates.jsonl", 7, 5);
  forwarder.Wake();
  // Records before the refused one may have gone in a batch of their own; none after it has.
  ASSERT_TRUE(WaitFor([&] {
    const ForwarderState state = forwarder.State();
    return state.lastError.find("serial_known") != std::string::npos &&
           state.linesWaiting + static_cast<std::uint64_t>(Rows() - 3) == 5;
  }));
  EXPECT_EQ(Rows("serial IN ('SN1008', 'SN1009', 'SN1010', 'SN1011')"), 0);
  EXPECT_GE(forwarder.State().linesWaiting, 4U);
  EXPECT_EQ(forwarder.State().rejected, 0U);
  ASSERT_TRUE(Sql("ALTER TABLE torv_update_records DROP CONSTRAINT serial_known"));
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  std::vector<std::string> after = more;
  after.insert(after.end(), held.begin(), held.end());
  ExpectEachOnce(after);
}

// The README's queries at a realistic size: served by the indexes, no pass over the records.
TEST_F(RecordForwarderDb, TheReadmeQueriesReadIndexesNotTheWholeTable) {
  std::string done;
  std::string error;
  RecordDatabase owner(Options("updates.jsonl").conninfo, DatabaseTimeouts{});
  ASSERT_EQ(owner.CreateSchema(-1, done, error), DatabaseResult::kOk) << error;
  // 300,000 updates of 100,000 serials over 200 work orders, rows of a record's size.
  ASSERT_TRUE(Sql(
      "INSERT INTO torv_update_records (id, started_at, ended_at, host, slot, port, serial, usb, identity, "
      "image_sha256, ok, interrupted, texts, tags, program_version, record_format, record) "
      "SELECT gen_random_uuid(), t - interval '16 s', t, 'st-' || (i % 12), 'A' || (i % 8), '3-1.' || (i % "
      "8), "
      "'SN' || (i % 100000), '0A12:4321', 'normal', md5(i::text) || md5((i + 1)::text), i % 17 <> 0, false, "
      "ARRAY['Update OK!'], jsonb_build_object('order', 'WO-' || (i / 1500), 'line', '3'), '1.8.0', 2, "
      "jsonb_build_object('pad', md5(i::text) || md5((i * 7)::text) || md5((i * 13)::text) || md5((i * "
      "31)::text)) "
      "FROM generate_series(1, 300000) AS i, LATERAL (SELECT timestamptz '2026-01-01' + i * interval '90 s') "
      "AS s(t)"));
  ASSERT_TRUE(Sql("VACUUM ANALYZE torv_update_records"));
  const std::vector<std::string> queries = {
      // the history of a serial number
      "SELECT ended_at, host, slot, ok, interrupted, image_sha256, texts, tags FROM torv_update_records "
      "WHERE serial = 'SN42' ORDER BY ended_at",
      // yield per work order, and of one
      "SELECT work_order, count(DISTINCT serial) FILTER (WHERE ok IS NOT NULL) AS units, "
      "count(DISTINCT serial) FILTER (WHERE ok) AS passed "
      "FROM torv_update_records WHERE work_order IS NOT NULL GROUP BY 1 ORDER BY 1",
      "SELECT count(DISTINCT serial) FILTER (WHERE ok IS NOT NULL) AS units, "
      "count(DISTINCT serial) FILTER (WHERE ok) AS passed "
      "FROM torv_update_records WHERE work_order = 'WO-7'",
      // the latest outcome of a serial
      "SELECT ok, ended_at FROM torv_serial_latest WHERE serial = 'SN42'",
      // failures per station per hour (last day)
      "SELECT host, date_trunc('hour', ended_at) AS hour, count(*) FILTER (WHERE NOT ok) AS failed, count(*) "
      "FROM torv_update_records WHERE ended_at > timestamptz '2026-11-01' - interval '1 day' GROUP BY 1, 2",
  };
  for (const std::string& query : queries) {
    std::string text;
    PGconn* conn = PQconnectdb(m_server.Conninfo("torv_admin", "line").c_str());
    PGresult* result = PQexec(conn, ("EXPLAIN " + query).c_str());
    for (int row = 0; row < PQntuples(result); ++row) text += std::string(PQgetvalue(result, row, 0)) + "\n";
    PQclear(result);
    PQfinish(conn);
    EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << query << "\n" << text;
    EXPECT_FALSE(text.empty()) << query;
  }
}

// Records that can never arrive from here, and a cursor that cannot be written, are counted and said.
TEST_F(RecordForwarderDb, ARotatedLogLostAndACursorNotWrittenAreCounted) {
  Append("updates.jsonl", 0, 3);
  {
    RecordForwarder forwarder(Options("updates.jsonl"));
    std::string error;
    ASSERT_TRUE(forwarder.Start(error)) << error;
    ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  }
  // Four records that wait while the server is down, then the rotation, and the rotated file
  // compressed at once.
  m_server.Stop();
  const std::vector<std::string> unsent = Append("updates.jsonl", 3, 4);
  {
    RecordForwarder forwarder(Options("updates.jsonl"));
    std::string error;
    ASSERT_TRUE(forwarder.Start(error)) << error;
    ASSERT_TRUE(WaitFor([&] { return forwarder.State().linesWaiting == 4; }));
    std::this_thread::sleep_for(200ms);  // a few polls: the cursor has caught up with the log
  }
  std::uint64_t unsentBytes = 0;
  for (const std::string& line : unsent) unsentBytes += line.size();
  ASSERT_EQ(rename((m_dir + "/updates.jsonl").c_str(), (m_dir + "/updates.jsonl.1").c_str()), 0);
  ASSERT_EQ(std::system(("gzip -f '" + m_dir + "/updates.jsonl.1'").c_str()), 0);
  const std::vector<std::string> after = Append("updates.jsonl", 7, 2);
  std::string started;
  ASSERT_TRUE(m_server.Start(started)) << started;

  RecordForwarder forwarder(Options("updates.jsonl"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  ForwarderState state = forwarder.State();
  EXPECT_EQ(state.unsentBytes, unsentBytes);
  EXPECT_EQ(state.delivered, 2U);
  EXPECT_EQ(Rows(), 5);
  EXPECT_NE(
      ForwardingSummary(state).find("; " + std::to_string(unsentBytes) + " bytes of rotated logs never sent"),
      std::string::npos)
      << ForwardingSummary(state);

  // The cursor's name taken by a directory: the record goes, and the state says the cursor stands still.
  const std::string cursor = CursorPath(m_dir + "/updates.jsonl");
  ASSERT_TRUE(std::filesystem::remove(cursor));
  ASSERT_TRUE(std::filesystem::create_directory(cursor));
  Append("updates.jsonl", 9, 1);
  forwarder.Wake();
  ASSERT_TRUE(WaitFor([&] { return !forwarder.State().cursorError.empty(); }));
  EXPECT_NE(ForwardingText(forwarder.State()).find("the cursor cannot be written ("), std::string::npos)
      << ForwardingText(forwarder.State());
  ASSERT_TRUE(std::filesystem::remove(cursor));
  Append("updates.jsonl", 10, 1);
  forwarder.Wake();
  ASSERT_TRUE(WaitFor([&] { return forwarder.State().cursorError.empty(); }));
  EXPECT_EQ(Rows(), 7);
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A test that dies (killed, interrupted, crashed) while its server is stopped leaves no server
// behind: a stopped process acts on its parent-death signal only once continued.
TEST(TestServer, APausedServerEndsWithTheTestThatStartedIt) {
  const TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string pidFile = dir.Path() + "/postmaster";
  const std::string rootFile = dir.Path() + "/root";
  EXPECT_EXIT(
      {
        PgServer server;
        std::string error;
        if (!server.Init(error) || !server.Start(error)) _exit(1);
        // "host=<root>/socket port=..."; the postmaster's pid is the first line of
        // <root>/data/postmaster.pid.
        const std::string conninfo = server.Conninfo("torv_admin", "postgres");
        const std::string root = conninfo.substr(5, conninfo.find("/socket ") - 5);
        std::filesystem::copy_file(root + "/data/postmaster.pid", pidFile);
        std::ofstream(rootFile) << root;
        server.Pause();
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::ifstream in(pidFile);
  pid_t postmaster = 0;
  ASSERT_TRUE(in >> postmaster) << "the server did not start";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!Ended(postmaster) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  const bool ended = Ended(postmaster);
  // Not left behind by this test either: continued, the postmaster acts on its parent's death and
  // ends its children.
  if (!ended) kill(postmaster, SIGCONT);
  EXPECT_TRUE(ended) << "the server of a test that died stayed stopped";
  std::string root;
  if (std::ifstream(rootFile) >> root && root.rfind("/tmp/", 0) == 0) std::filesystem::remove_all(root);
}

// A database of schema 2 is upgraded to 3 by the first station of the new version (under the
// advisory lock); its rows keep their outcome (read from ok), a refused unit's record fills the new
// columns, and a station of schema 2 goes on forwarding into the upgraded table: its version check
// passes and its rows take their outcome from ok.
TEST_F(RecordForwarderDb, ASchema2DatabaseIsUpgradedAndAStationOfSchema2KeepsForwardingIntoIt) {
  std::string done;
  std::string error;
  RecordDatabase owner(Options("updates.jsonl").conninfo, DatabaseTimeouts{});
  ASSERT_EQ(owner.CreateSchema(-1, done, error), DatabaseResult::kOk) << error;
  UndoSchema3();
  ASSERT_TRUE(Sql("UPDATE torv_schema_version SET compatible_from = 1"));
  InsertAsSchema2Program(1);  // ok
  InsertAsSchema2Program(5);  // failed

  UpdateRecord refused;
  refused.start = std::chrono::system_clock::now();
  refused.end = refused.start + std::chrono::milliseconds(800);
  refused.host = "new";
  refused.serial = "SN-R";
  refused.outcome = UpdateOutcome::kRefused;
  refused.refusal = "no released image for this unit: chip 0x7A51 rev 3, USB 1209:0006";
  ASSERT_TRUE(NewRecordId(refused.end, refused.id));
  UpdateRecord chosen = refused;
  chosen.serial = "SN-P";
  chosen.outcome = UpdateOutcome::kOk;
  chosen.ok = true;
  chosen.refusal.clear();
  chosen.package = RecordPackage{"acme-speaker", "1.2.0", std::string(64, 'a'), "2F776890BBFD283E",
                                 RecordPackage::Trust::kSigned};
  ASSERT_TRUE(NewRecordId(chosen.end + std::chrono::milliseconds(1), chosen.id));
  {
    RecordLog writer;
    ASSERT_TRUE(writer.Open(m_dir + "/updates.jsonl", error)) << error;
    ASSERT_TRUE(writer.Append(FormatRecord(refused), error)) << error;
    ASSERT_TRUE(writer.Append(FormatRecord(chosen), error)) << error;
  }
  RecordForwarder forwarder(Options("updates.jsonl"));
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  EXPECT_EQ(Sql("SELECT string_agg(version || ':' || coalesce(compatible_from::text, '-'), ',' ORDER BY "
                "version) FROM torv_schema_version"),
            "2:1,4:1");
  EXPECT_EQ(Sql("SELECT string_agg(serial || '=' || outcome, ',' ORDER BY serial COLLATE \"C\") FROM "
                "torv_serial_latest"),
            "SN-P=ok,SN-R=refused,SN1001=ok,SN1005=failed");
  EXPECT_EQ(Sql("SELECT concat_ws(' ', ok, refusal, package_name IS NULL) FROM torv_update_records WHERE "
                "serial = 'SN-R'"),
            "f no released image for this unit: chip 0x7A51 rev 3, USB 1209:0006 t");
  EXPECT_EQ(Sql("SELECT concat_ws(' ', package_name, package_version, package_key, package_trust) FROM "
                "torv_update_records WHERE serial = 'SN-P'"),
            "acme-speaker 1.2.0 2F776890BBFD283E signed");

  // The schema-2 program: its check reads the newest row's compatible_from, which takes it.
  EXPECT_EQ(
      Sql("SELECT coalesce(compatible_from, version) <= 2 FROM torv_schema_version ORDER BY version DESC "
          "LIMIT 1"),
      "t");
  InsertAsSchema2Program(10);
  InsertAsSchema2Program(12);
  EXPECT_EQ(Sql("SELECT string_agg(serial || '=' || outcome, ',' ORDER BY serial COLLATE \"C\") FROM "
                "torv_update_records WHERE host = 'old' AND outcome IS NOT NULL"),
            "SN1010=failed,SN1012=ok");
  EXPECT_EQ(Rows(), 6);
}

// A database of schema 3 is upgraded to 4 by the first station of the new version (under the
// advisory lock): a unit found current, a verification's finding and a forced write land in the
// outcome, kind, check and forced columns; the rows from before are updates, never forced.
TEST_F(RecordForwarderDb, ASchema3DatabaseIsUpgradedAndTakesCurrentUnitsAndVerifications) {
  std::string done;
  std::string error;
  RecordDatabase owner(Options("updates.jsonl").conninfo, DatabaseTimeouts{});
  ASSERT_EQ(owner.CreateSchema(-1, done, error), DatabaseResult::kOk) << error;
  for (const char* statement :
       {"DROP VIEW torv_serial_latest",
        "ALTER TABLE torv_update_records DROP COLUMN kind, DROP COLUMN check_result, DROP COLUMN "
        "check_offset, "
        "DROP COLUMN forced",
        "CREATE OR REPLACE FUNCTION torv_update_records_outcome() RETURNS trigger LANGUAGE plpgsql AS $f$ "
        "BEGIN "
        "IF NEW.outcome IS NULL AND NEW.ok IS NOT NULL THEN NEW.outcome := CASE WHEN NEW.ok THEN 'ok' ELSE "
        "'failed' END; END IF; RETURN NEW; END $f$",
        "UPDATE torv_schema_version SET version = 3"})
    ASSERT_TRUE(Sql(statement)) << statement;

  UpdateRecord current;
  current.start = std::chrono::system_clock::now();
  current.end = current.start + std::chrono::milliseconds(700);
  current.host = "new";
  current.serial = "SN-C";
  current.outcome = UpdateOutcome::kCurrent;
  current.check = RecordCheck{RecordCheck::Result::kCurrent, 0, 20480};
  ASSERT_TRUE(NewRecordId(current.end, current.id));
  UpdateRecord different = current;
  different.serial = "SN-D";
  different.kind = RecordKind::kVerify;
  different.outcome = UpdateOutcome::kDifferent;
  different.check = RecordCheck{RecordCheck::Result::kDifferent, 4000, 4008};
  ASSERT_TRUE(NewRecordId(different.end + std::chrono::milliseconds(1), different.id));
  UpdateRecord forced = current;
  forced.serial = "SN-F";
  forced.outcome = UpdateOutcome::kOk;
  forced.ok = true;
  forced.check.reset();
  forced.forced = true;
  ASSERT_TRUE(NewRecordId(different.end + std::chrono::milliseconds(2), forced.id));
  // A line as a program of format 3 wrote it: no kind, check or forced.
  std::string earlier = Line(1, "earlier", true);
  earlier.erase(earlier.find(",\"kind\":"), earlier.find(",\"durationMs\":") - earlier.find(",\"kind\":"));
  {
    RecordLog writer;
    ASSERT_TRUE(writer.Open(m_dir + "/updates.jsonl", error)) << error;
    ASSERT_TRUE(writer.Append(earlier, error)) << error;
    ASSERT_TRUE(writer.Append(FormatRecord(current), error)) << error;
    ASSERT_TRUE(writer.Append(FormatRecord(different), error)) << error;
    ASSERT_TRUE(writer.Append(FormatRecord(forced), error)) << error;
  }
  RecordForwarder forwarder(Options("updates.jsonl"));
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  EXPECT_EQ(Sql("SELECT string_agg(version::text, ',' ORDER BY version) FROM torv_schema_version"), "3,4");
  EXPECT_EQ(
      Sql("SELECT string_agg(concat_ws(' ', serial, outcome, coalesce(ok::text, 'null'), kind, "
          "coalesce(check_result, '-'), coalesce(check_offset::text, '-'), forced), ',' ORDER BY serial "
          "COLLATE \"C\") FROM torv_update_records"),
      "SN-C current null update current - f,SN-D different null verify different 4000 f,"
      "SN-F ok true update - - t,SN1001 ok true update - - f");
  EXPECT_EQ(Sql("SELECT concat_ws(' ', outcome, kind, check_result) FROM torv_serial_latest WHERE serial = "
                "'SN-D'"),
            "different verify different");
}

}  // namespace
}  // namespace torv::test
