// The record forwarder against a real PostgreSQL server that each test starts for itself: every
// record reaches the database exactly once whatever the server does (down, killed, stopped,
// refusing us) and however the log is rotated.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "station/records/record_cursor.h"
#include "station/records/record_forwarder.h"
#include "station/records/record_id.h"
#include "station/records/update_record.h"
#include "support/no_fork.h"
#include "support/pg_server.h"

namespace torv::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 60s;  // a loaded machine; the tests end as soon as what they wait for is there

// A record as the station writes it; `withId` makes it one of the next format (id and tags).
std::string Line(int n, const std::string& host, bool withId) {
  UpdateRecord record;
  // Each record starts a minute after the one before and lasts 6000 + n ms. For n = 2 the start is
  // 1797399979123 ms after the epoch, which is 2026-12-16T05:46:19.123Z, and the length is 6.002
  // s. The typed-column check in EveryLineBecomesOneRowEqualToIt spells out both values, so these
  // bases can't change alone.
  record.start =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1797399859123 + n * 60000LL));
  record.end = record.start + std::chrono::milliseconds(6000 + n);
  record.host = host;
  // Slots A to H and ports 3-1.1 to 3-1.8 repeat every eight records; the serial and the times are
  // what keep two lines of one host apart. n = 2 gives slot C, port 3-1.3 and SN1002.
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
  // Every fifth record (n = 0, 5, 10 and so on) is a failed update, so both outcomes and both
  // texts pass through the database.
  record.ok = n % 5 != 0;
  record.texts = {record.ok ? "Update OK!" : "Update Fail!"};
  record.version = "1.8.0";
  if (withId) {
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string can't do.
    EXPECT_TRUE(NewRecordId(record.end, record.id));
    record.tags = {{"order", "WO-7"}, {"line", "3"}};
  }
  std::string line = FormatRecord(record);
  // Both searches below have to find their text. If FormatRecord came to spell either one
  // differently, find would give npos and replace or erase would throw std::out_of_range, so the
  // test stops instead of going on with a line in the wrong format. Both patterns are 10
  // characters long, and the tags are empty here because only the withId branch fills them.
  if (!withId) {
    // A line as the station wrote it before records had ids and tags.
    line.replace(line.find("\"format\":2"), 10, "\"format\":1");
    line.erase(line.find(",\"tags\":{}"), 10);
  }
  return line;
}

// Gives each test its own server, with a database "line" owned by the role "station", and a
// scratch directory for the logs, their cursors and the password file. A test writes lines with
// Append, runs a forwarder made from Options, and compares the table with the returned lines
// through ExpectEachOnce. A fatal failure in SetUp keeps the test body from running.
class RecordForwarderDb : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_FORK();
    std::string error;
    ASSERT_TRUE(m_server.Init(error)) << error;
    ASSERT_TRUE(m_server.Start(error)) << error;
    // The role comes before the database that names it as owner. Both statements run in "postgres"
    // because "line", the default of Sql, does not exist until the second one is done.
    ASSERT_TRUE(Sql("CREATE ROLE station LOGIN PASSWORD 'station-secret'", {}, "postgres"));
    ASSERT_TRUE(Sql("CREATE DATABASE line OWNER station", {}, "postgres"));
    // WritePassFile and Options build their paths from m_dir, so it is set before either is used.
    m_dir = m_server.Scratch();
    WritePassFile("station-secret");
  }

  // Rewrites the whole file, so a test can change station's password while a forwarder runs. The
  // viewer entry is there from the start, although only one test creates that role.
  void WritePassFile(const std::string& password) {
    const std::string path = m_dir + "/pgpass";
    std::ofstream(path, std::ios::trunc) << "*:*:*:station:" << password << "\n*:*:*:viewer:viewer-secret\n";
    // libpq ignores a password file that group or others can access, and the login would then fail
    // for want of a password.
    chmod(path.c_str(), 0600);
  }

  // One statement as the superuser; a failure of the test when it fails.
  std::optional<std::string> Sql(const std::string& sql, const std::vector<std::string>& values = {},
                                 const std::string& database = "line") const {
    std::string error;
    std::optional<std::string> answer = m_server.Query(sql, values, database, error);
    // The failure is recorded but the test goes on. The empty optional equals no string, so a
    // comparison with the expected answer fails as well, and ASSERT_TRUE around the call stops the
    // test.
    if (!answer) ADD_FAILURE() << error;
    return answer;
  }

  // Settings scaled for tests: small batches, so that a few dozen lines need several of them, and
  // short time-outs and retry delays, so that an outage is noticed and recovered from within
  // seconds. The password is not in the connection string, only the path of the file that holds
  // it.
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

  // Writes records first to first + count - 1 through RecordLog and returns the exact text
  // written, which is what the table is compared with later. With withIds, even n get an id and
  // tags and odd n stay in the old format, so one log mixes both; without it all are old.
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

  // The condition is pasted into the statement as SQL. A failed query gives -1, which can't be
  // mistaken for a count, not even for an empty table.
  long Rows(const std::string& where = "true") const {
    const auto count = Sql("SELECT count(*) FROM torv_update_records WHERE " + where);
    return count ? std::stol(*count) : -1;
  }

  // Each line is in the table once, as the jsonb of what was written, and nothing else is.
  void ExpectEachOnce(const std::vector<std::string>& lines) const {
    // Joins the lines into one JSON array, with a comma before each but the first: once something
    // follows the bracket, the size is over 1. An empty list gives "[]", for which the query
    // returns the empty string.
    std::string array = "[";
    for (const std::string& line : lines) array += (array.size() > 1 ? "," : "") + line;
    array += "]";
    // Returns the text of the lines whose number of equal rows is not 1, so a failure shows which
    // records are lost or doubled. jsonb equality ignores key order and spacing. The lines given
    // must differ from each other, or two equal ones would each find two rows.
    EXPECT_EQ(Sql("SELECT coalesce(string_agg(l.r::text, E'\\n'), '') FROM jsonb_array_elements($1::jsonb) "
                  "AS l(r) WHERE (SELECT count(*) FROM torv_update_records t WHERE t.record = l.r) <> 1",
                  {array}),
              "")
        << "lines not in the table exactly once";
    // The query above looks only from the lines to the table; the total catches rows that belong
    // to no line.
    EXPECT_EQ(Rows(), static_cast<long>(lines.size()));
  }

  // Polls every 10 ms until the condition holds, and returns false once the patience is used up.
  // The condition is tested before the clock, so it runs at least once even with no patience at
  // all.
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
    // The first text ends in a newline and is a complete line to be skipped. The 40 characters
    // after it have no end of line, so they must be neither sent nor skipped yet.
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
  // Only the complete foreign line counts as skipped, and the torn tail is not among the waiting
  // lines; otherwise the wait above could not have ended.
  EXPECT_EQ(state.skipped, 1U);
  EXPECT_EQ(state.linesWaiting, 0U);
  EXPECT_TRUE(state.lastDelivery.has_value());
  EXPECT_EQ(state.lastError, "");

  // The typed columns of a record with an id and tags.
  const std::string& tagged = lines[2];
  // The search text is 6 characters long and a UUID in text form has 36, so this cuts out the bare
  // id. Record 2 is even, which is why it has one.
  const std::string id = tagged.substr(tagged.find("\"id\":\"") + 6, 36);
  // concat_ws leaves out NULLs, so a column that was not filled shortens the answer and fails the
  // comparison. Chip id 0x00C0FFEE and customer id 0x0042 come back from to_hex without leading
  // zeros, as c0ffee and 42.
  EXPECT_EQ(
      Sql("SELECT concat_ws('|', started_at = $2::timestamptz, ended_at - started_at, host, slot, "
          "port, serial, usb, identity, to_hex(chip_id), chip_rev, memory, length(image_sha256), "
          "to_hex(customer_id), ok, interrupted, texts::text, tags->>'order', program_version, "
          "record_format) FROM torv_update_records WHERE id = $1::uuid",
          {id, "2026-12-16T05:46:19.123Z"}),
      "t|00:00:06.002|st-1|C|3-1.3|SN1002|0A12:4321|normal|c0ffee|2|MTP|64|42|t|f|{\"Update OK!\"}|WO-7|"
      "1.8.0|2");
  // An old-format line got the id derived from its bytes.
  EXPECT_EQ(Sql("SELECT count(*) FROM torv_update_records WHERE id = $1::uuid", {DerivedRecordId(lines[1])}),
            "1");

  // The torn line, once whole, goes too.
  {
    std::ofstream log(m_dir + "/updates.jsonl", std::ios::app);
    log << torn.substr(40);
  }
  // No Wake is called. Had the wait returned on the state from before the append, the ninth row
  // would be absent below.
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
  // The three keepalive values add up to the 12 s asked for: 6 s idle, then 2 probes 3 s apart.
  // tcp_user_timeout is the same span in milliseconds.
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
  // The string sets the idle time but not the interval, so the interval still comes from the
  // timeouts: each setting is overridden by itself, not the group as a whole.
  EXPECT_EQ(theirs.Setting("keepalives_interval"), "3");
  // Both connections have to be open still, since pg_stat_activity lists live sessions only. The
  // filter on the role leaves out the session that asks.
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
  // Start succeeds with the server down; the failure shows only in the state, once the first
  // attempt has ended.
  ASSERT_TRUE(WaitFor([&] { return !forwarder.State().lastError.empty(); }));
  ForwarderState state = forwarder.State();
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state.linesWaiting, 40U);
  EXPECT_GT(state.bytesWaiting, 40U * 300U);
  EXPECT_NE(state.lastError.find("socket"), std::string::npos) << state.lastError;
  // No cursor file may exist before anything is delivered: a position saved now would claim
  // records that the database does not have.
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/updates.jsonl.cursor"));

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
  // The first 20 records make sure that the table exists, since LOCK TABLE below needs it.
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;

  // Hold the table, so the next batch's insert is inside its transaction when the server dies.
  PGconn* holder = PQconnectdb(m_server.Conninfo("torv_admin", "line").c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  // LOCK TABLE is allowed only inside a transaction block, and the lock lasts until that
  // transaction ends, here with the death of the server.
  PQclear(PQexec(holder, "BEGIN"));
  PGresult* locked = PQexec(holder, "LOCK TABLE torv_update_records IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
  PQclear(locked);
  const std::vector<std::string> more = Append("updates.jsonl", 20, 40);
  lines.insert(lines.end(), more.begin(), more.end());
  forwarder.Wake();
  // pg_stat_activity can be read while the table is locked; a count on the table itself would wait
  // behind the same lock.
  ASSERT_TRUE(WaitFor([&] {
    return Sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'torv-station' AND "
               "wait_event_type = 'Lock'") == "1";
  }));
  m_server.Kill();
  // The server is gone already, so this only frees the client's side of the connection.
  PQfinish(holder);
  ASSERT_TRUE(m_server.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  ExpectEachOnce(lines);
  // 20 + 40: the batch that was cut off counts once, when it is finally committed, and not for the
  // attempt that died.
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
  // The insert waits on a socket that the kernel still answers: our deadline ends it.
  ASSERT_TRUE(WaitFor([&] { return !forwarder.State().lastError.empty(); }));
  ForwarderState state = forwarder.State();
  EXPECT_NE(state.lastError.find("no answer from the database server"), std::string::npos) << state.lastError;
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state.linesWaiting, 10U);
  // The next attempts end by themselves as well: the forwarder is never stuck on the server.
  const std::uint64_t failed = state.failedAttempts;
  // Two more failures show that each attempt gives up by itself while the server is still stopped,
  // and that the forwarder goes on trying.
  ASSERT_TRUE(WaitFor([&] { return forwarder.State().failedAttempts >= failed + 2; }));

  m_server.Resume();
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  // The server may still carry out the insert that the forwarder gave up on, so some records can
  // be in the table before they are sent again. The test therefore asks for one row each and says
  // nothing about alreadyThere.
  ExpectEachOnce(lines);
}

TEST_F(RecordForwarderDb, StopReturnsWhileTheServerIsStopped) {
  Append("updates.jsonl", 0, 3);
  ForwarderOptions slow = Options("updates.jsonl");
  // Ten minutes for both limits, so neither can end the attempt within the 10 s allowed below;
  // only Stop can.
  slow.timeouts.statement = 600s;
  slow.timeouts.connect = 600s;
  RecordForwarder patient(slow);
  std::string error;
  // Paused before Start, so that the very first connection attempt is the one that hangs.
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
  // The state may show the server's reason, but never the password that was tried.
  EXPECT_EQ(state.lastError.find("not-the-password"), std::string::npos);
  EXPECT_EQ(state.linesWaiting, 4U);
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/updates.jsonl.cursor"));

  // The same forwarder carries on without a restart or a Wake: a later attempt has to pick up the
  // corrected file by itself.
  WritePassFile("station-secret");
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  EXPECT_EQ(Rows(), 4);
}

TEST_F(RecordForwarderDb, NoRightOnTheTableIsShownAndRecordsKept) {
  // The station made the tables; a role that may read the schema version but not insert.
  Append("station.jsonl", 0, 1);
  {
    // Runs as station, the owner of the database, and is destroyed at the end of the block, before
    // viewer's forwarder starts.
    RecordForwarder maker(Options("station.jsonl"));
    std::string error;
    ASSERT_TRUE(maker.Start(error)) << error;
    ASSERT_TRUE(maker.WaitUntilForwarded(kPatience)) << maker.State().lastError;
  }
  ASSERT_TRUE(Sql("CREATE ROLE viewer LOGIN PASSWORD 'viewer-secret'", {}, "postgres"));
  // Enough to pass the schema version check, so that the refusal comes from the insert and names
  // the records table.
  ASSERT_TRUE(Sql("GRANT SELECT ON torv_schema_version TO viewer"));
  const std::vector<std::string> lines = Append("viewer.jsonl", 100, 6, "st-2");
  RecordForwarder forwarder(Options("viewer.jsonl", "viewer"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return !forwarder.State().lastError.empty(); }));
  EXPECT_EQ(forwarder.State().lastError, "permission denied for table torv_update_records");
  // A missing right concerns the whole table and not one record, so nothing is dropped as
  // rejected; all 6 lines wait until the grant below.
  EXPECT_EQ(forwarder.State().linesWaiting, 6U);

  // ON CONFLICT (id) reads the ids: a station needs that much of SELECT, and no more.
  ASSERT_TRUE(Sql("GRANT INSERT, SELECT (id) ON torv_update_records TO viewer"));
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  EXPECT_EQ(Rows("host = 'st-2'"), 6);
  EXPECT_EQ(forwarder.State().lastError, "");
}

TEST_F(RecordForwarderDb, NewerSchemaStopsForwarding) {
  ASSERT_TRUE(Sql("CREATE TABLE torv_schema_version (version integer PRIMARY KEY)"));
  // Version 1 is there too, so finding the known version is not enough: the highest row decides.
  ASSERT_TRUE(Sql("INSERT INTO torv_schema_version VALUES (1), (99)"));
  ASSERT_TRUE(Sql("GRANT SELECT ON torv_schema_version TO station"));
  Append("updates.jsonl", 0, 3);
  RecordForwarder forwarder(Options("updates.jsonl"));
  std::string error;
  ASSERT_TRUE(forwarder.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return forwarder.State().stoppedForSchema; }));
  const ForwarderState state = forwarder.State();
  EXPECT_NE(state.lastError.find("schema version 99, newer than this program's 1"), std::string::npos)
      << state.lastError;
  EXPECT_EQ(state.linesWaiting, 3U);
  // A newer schema is not an error to retry until it passes: the lines stay in the log and the
  // wait runs out.
  EXPECT_FALSE(forwarder.WaitUntilForwarded(1s));
  // to_regclass gives NULL for an unknown name, so "t" means that the forwarder stopped before it
  // made any table.
  EXPECT_EQ(Sql("SELECT to_regclass('torv_update_records') IS NULL"), "t");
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
  // 8 lines, 7 rows: the refused record counts as dealt with, or the wait above would never end,
  // and it is reported in the notice.
  EXPECT_EQ(state.rejected, 1U);
  EXPECT_EQ(state.delivered, 7U);
  EXPECT_NE(state.notice.find("the database refused a record"), std::string::npos) << state.notice;
  EXPECT_NE(state.notice.find("LATIN1"), std::string::npos) << state.notice;
  EXPECT_EQ(Sql("SELECT count(*) FROM torv_update_records", {}, "latin"), "7");
}

TEST_F(RecordForwarderDb, TwoStationsIntoOneDatabaseAtOnce) {
  // Both logs use the same n, so only the host tells their old-format lines apart, and with it the
  // ids derived from those bytes. In batches of 16, 150 lines take ten batches, which gives the
  // two stations time to overlap.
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
  // A single "1" means that the version was entered once, although both stations may have tried to
  // create the schema.
  EXPECT_EQ(Sql("SELECT string_agg(version::text, ',') FROM torv_schema_version"), "1");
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
  // The forwarder must have read the old file under its first name before the rename; otherwise
  // this would test a rotation that happened before the start.
  ASSERT_TRUE(WaitFor([&] { return forwarder.State().linesWaiting == 30; }));

  // The writer held the old file open as it was renamed: a record lands there after the rename.
  const int late = open((m_dir + "/updates.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(late, 0);
  ASSERT_EQ(rename((m_dir + "/updates.jsonl").c_str(), (m_dir + "/updates.jsonl.1").c_str()), 0);
  const std::vector<std::string> after = Append("updates.jsonl", 30, 20);
  forwarder.Wake();
  // 30 old and 20 new lines: the forwarder has already moved on to the new file when the old one
  // grows once more.
  ASSERT_TRUE(WaitFor([&] { return forwarder.State().linesWaiting == 50; }));
  const std::string straggler = Line(99, "st-1", true);
  // A plain write adds nothing, so the line's end must already be in the text from Line. Number 99
  // is outside 0 to 49, which keeps the record distinct.
  ASSERT_EQ(write(late, straggler.data(), straggler.size()), static_cast<ssize_t>(straggler.size()));
  close(late);
  lines.push_back(straggler);
  lines.insert(lines.end(), after.begin(), after.end());

  ASSERT_TRUE(m_server.Start(error)) << error;
  ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
  ExpectEachOnce(lines);
  // The change of file must not send anything a second time, not even a record that the database
  // would recognise as a duplicate.
  EXPECT_EQ(forwarder.State().alreadyThere, 0U);
}

TEST_F(RecordForwarderDb, LogRotatedWhileTheStationWasDown) {
  std::vector<std::string> lines = Append("updates.jsonl", 0, 10);
  {
    // Destroyed at the end of the block, which stands for the station going down; its cursor file
    // stays behind with 10 records done.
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
    // Without ids even for even n, so all 12 lines depend on ids derived from their bytes.
    const std::vector<std::string> one = Append("updates.jsonl", n, 1, "st-1", false);
    lines.push_back(one.front());
  }
  for (int round = 0; round < 2; ++round) {
    RecordForwarder forwarder(Options("updates.jsonl"));
    std::string error;
    ASSERT_TRUE(forwarder.Start(error)) << error;
    ASSERT_TRUE(forwarder.WaitUntilForwarded(kPatience)) << forwarder.State().lastError;
    // Delivered includes records that the database already had: the second round sends all 12
    // again, finds all 12 there and adds no row.
    EXPECT_EQ(forwarder.State().delivered, 12U);
    EXPECT_EQ(forwarder.State().alreadyThere, round == 0 ? 0U : 12U);
    // Stopped before the cursor is removed, so that no running forwarder can write the file again.
    forwarder.Stop();
    ExpectEachOnce(lines);
    // remove returns false when there is no such file, so this also checks that each round left a
    // cursor.
    ASSERT_TRUE(std::filesystem::remove(CursorPath(m_dir + "/updates.jsonl")));
  }
}

}  // namespace
}  // namespace torv::test
