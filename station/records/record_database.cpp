#include "station/records/record_database.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace torv {
namespace {

// "torv_rec": the advisory lock that keeps stations from making the tables at the same time.
constexpr std::int64_t kSchemaLock = 0x746f72765f726563;
constexpr std::size_t kMaxMessageBytes = 240;

using ConninfoOptions = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// libpq takes a bare word as a database name, as psql does: so do we.
std::string Normalized(const std::string& conninfo) {
  if (conninfo.find('=') != std::string::npos || conninfo.rfind("postgresql://", 0) == 0 ||
      conninfo.rfind("postgres://", 0) == 0 || conninfo.find_first_not_of(" \t\n\r") == std::string::npos)
    return conninfo;
  std::string quoted = "dbname='";
  for (const char c : conninfo) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

ConninfoOptions ParseConninfo(const std::string& conninfo) {
  char* message = nullptr;
  ConninfoOptions options(PQconninfoParse(Normalized(conninfo).c_str(), &message), &PQconninfoFree);
  // libpq's message may quote the string, and so a password in it.
  if (message != nullptr) PQfreemem(message);
  return options;
}

std::string NotReadable() {
  return "libpq cannot read the database connection string (give key=value pairs or a postgresql:// URI)";
}

bool Sets(const PQconninfoOption* options, const char* keyword) {
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, keyword) == 0) return option->val != nullptr && option->val[0] != '\0';
  }
  return false;
}

std::string Seconds(std::chrono::milliseconds time, long least) {
  return std::to_string(std::max<long>(least, static_cast<long>((time.count() + 999) / 1000)));
}

std::string CreateRecordTableSql() {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(kRecordTable) + " (";
  for (const RecordColumn& column : kRecordColumns) {
    sql += column.name;
    sql += ' ';
    sql += column.type;
    if (column.constraints[0] != '\0') {
      sql += ' ';
      sql += column.constraints;
    }
    sql += ", ";
  }
  // When the row reached the database: how far behind a station's records run.
  sql += "received_at timestamptz NOT NULL DEFAULT now())";
  return sql;
}

// One statement whatever the batch's size: each column's values go as one array parameter and
// unnest makes the rows (a VALUES list of hundreds of rows costs the server more to plan than to
// insert). An array column goes as the text of its literal, cast in the select list.
std::string InsertSql(std::size_t count) {
  std::string columns;
  std::string selected;
  std::string arrays;
  for (std::size_t c = 0; c < count; ++c) {
    const RecordColumn& column = kRecordColumns[c];
    const bool isArray = std::string_view(column.type).ends_with("[]");
    const std::string separator = c > 0 ? ", " : "";
    columns += separator + column.name;
    selected += separator + column.name + (isArray ? std::string("::") + column.type : "");
    arrays += separator + "$" + std::to_string(c + 1) + "::" + (isArray ? "text" : column.type) + "[]";
  }
  return "INSERT INTO " + std::string(kRecordTable) + " (" + columns + ") SELECT " + selected +
         " FROM unnest(" + arrays + ") AS r(" + columns + ") ON CONFLICT (id) DO NOTHING";
}

// Every element quoted, so that no value is read as array syntax.
void AppendElement(std::string& literal, const std::optional<std::string>& value) {
  literal += literal.size() > 1 ? "," : "";
  if (!value) {
    literal += "NULL";
    return;
  }
  literal += '"';
  for (const char c : *value) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  literal += '"';
}

// Data the server refuses whatever the moment: data exceptions and program limits.
bool IsDataError(const char* sqlState) {
  return sqlState != nullptr &&
         (std::strncmp(sqlState, "22", 2) == 0 || std::strncmp(sqlState, "54", 2) == 0);
}

}  // namespace

bool CheckConninfo(const std::string& conninfo, std::string& error) {
  if (ParseConninfo(conninfo)) return true;
  error = NotReadable();
  return false;
}

bool CheckConninfoForCommandLine(const std::string& conninfo, std::string& error) {
  const ConninfoOptions options = ParseConninfo(conninfo);
  if (!options) {
    error = NotReadable();
    return false;
  }
  if (Sets(options.get(), "password")) {
    error =
        "the database connection string holds a password, which every user could read in the process "
        "list: put it in ~/.pgpass (or the file PGPASSFILE names) or a service file";
    return false;
  }
  return true;
}

std::string MaskedConninfo(const std::string& conninfo) {
  const ConninfoOptions options = ParseConninfo(conninfo);
  if (!options) return "(unreadable connection string)";
  std::string text;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    if (!text.empty()) text += ' ';
    text += option->keyword;
    text += "='";
    if (std::strcmp(option->keyword, "password") == 0) {
      text += "***";
    } else {
      for (const char* c = option->val; *c != '\0'; ++c) {
        if (*c == '\'' || *c == '\\') text += '\\';
        text += *c;
      }
    }
    text += '\'';
  }
  return text;
}

RecordDatabase::RecordDatabase(const std::string& conninfo, DatabaseTimeouts timeouts)
    : m_conninfo(Normalized(conninfo)), m_timeouts(timeouts) {}

RecordDatabase::~RecordDatabase() { Close(); }

int RecordDatabase::Socket() const { return m_conn == nullptr ? -1 : PQsocket(m_conn); }

void RecordDatabase::Close() {
  // The connection is non-blocking by now, so the goodbye to a stopped server cannot hang here.
  if (m_conn != nullptr) PQfinish(m_conn);
  m_conn = nullptr;
  m_password.clear();
}

std::string RecordDatabase::Shorten(std::string text) const {
  // A password can reach a message only by a libpq that quotes its settings; strike it anyway.
  if (!m_password.empty()) {
    for (std::size_t at = text.find(m_password); at != std::string::npos; at = text.find(m_password, at))
      text.replace(at, m_password.size(), "***");
  }
  std::string shortened;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      if (!shortened.empty() && shortened.back() != ' ') shortened += ' ';
    } else {
      shortened += c;
    }
  }
  while (!shortened.empty() && shortened.back() == ' ') shortened.pop_back();
  if (shortened.size() > kMaxMessageBytes) {
    std::size_t cut = kMaxMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(shortened[cut]) & 0xC0U) == 0x80U) --cut;
    shortened.resize(cut);
    shortened += "...";
  }
  return shortened;
}

DatabaseResult RecordDatabase::Fail(DatabaseResult result, std::string& error, std::string text) {
  error = Shorten(std::move(text));
  Close();
  return result;
}

RecordDatabase::Wait RecordDatabase::WaitSocket(bool forWrite, std::chrono::steady_clock::time_point deadline,
                                                int stopFd) {
  for (;;) {
    const int socket = Socket();
    if (socket < 0) return Wait::kFailed;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::kTimedOut;
    pollfd fds[2] = {{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {stopFd, POLLIN, 0}};
    const int n = poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0) return Wait::kStopped;
    if (fds[0].revents != 0) return Wait::kReady;
  }
}

DatabaseResult RecordDatabase::Exec(const std::string& sql, const std::vector<const char*>& values,
                                    int stopFd, std::string& result, std::string& error) {
  result.clear();
  if (m_conn == nullptr) return Fail(DatabaseResult::kFailed, error, "not connected");
  if (PQsendQueryParams(m_conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                        nullptr, 0) == 0)
    return Fail(DatabaseResult::kFailed, error, PQerrorMessage(m_conn));
  const auto deadline = std::chrono::steady_clock::now() + m_timeouts.statement + std::chrono::seconds(1);
  const auto noAnswer = [&] {
    return "no answer from the database server within " + Seconds(m_timeouts.statement, 1) + " s";
  };
  // Send it all, then read until the server is done with it.
  for (;;) {
    const int flushed = PQflush(m_conn);
    if (flushed < 0) return Fail(DatabaseResult::kFailed, error, PQerrorMessage(m_conn));
    if (flushed == 0) break;
    const Wait wait = WaitSocket(true, deadline, stopFd);
    if (wait == Wait::kStopped) return Fail(DatabaseResult::kStopped, error, "stopped");
    if (wait != Wait::kReady) return Fail(DatabaseResult::kFailed, error, noAnswer());
    // The server may be waiting for us to read before it reads more.
    if (PQconsumeInput(m_conn) == 0) return Fail(DatabaseResult::kFailed, error, PQerrorMessage(m_conn));
  }
  DatabaseResult outcome = DatabaseResult::kOk;
  std::string refusal;
  for (;;) {
    while (PQisBusy(m_conn) != 0) {
      const Wait wait = WaitSocket(false, deadline, stopFd);
      if (wait == Wait::kStopped) return Fail(DatabaseResult::kStopped, error, "stopped");
      if (wait != Wait::kReady) return Fail(DatabaseResult::kFailed, error, noAnswer());
      if (PQconsumeInput(m_conn) == 0) return Fail(DatabaseResult::kFailed, error, PQerrorMessage(m_conn));
    }
    PGresult* answer = PQgetResult(m_conn);
    if (answer == nullptr) break;
    const ExecStatusType status = PQresultStatus(answer);
    if (status == PGRES_TUPLES_OK) {
      if (PQntuples(answer) > 0 && PQnfields(answer) > 0) result = PQgetvalue(answer, 0, 0);
    } else if (status == PGRES_COMMAND_OK) {
      result = PQcmdTuples(answer);
    } else if (outcome == DatabaseResult::kOk) {
      const char* primary = PQresultErrorField(answer, PG_DIAG_MESSAGE_PRIMARY);
      refusal = primary != nullptr ? primary : PQresultErrorMessage(answer);
      if (refusal.empty()) refusal = PQerrorMessage(m_conn);
      outcome = IsDataError(PQresultErrorField(answer, PG_DIAG_SQLSTATE)) ? DatabaseResult::kRejected
                                                                          : DatabaseResult::kFailed;
    }
    PQclear(answer);
  }
  if (outcome == DatabaseResult::kRejected) {
    // The statement ended and took its transaction with it: the connection is idle and stays.
    error = Shorten(std::move(refusal));
    return outcome;
  }
  if (outcome != DatabaseResult::kOk) return Fail(outcome, error, refusal);
  return DatabaseResult::kOk;
}

DatabaseResult RecordDatabase::Open(int stopFd, std::string& error) {
  Close();
  const ConninfoOptions user = ParseConninfo(m_conninfo);
  if (!user) {
    error = NotReadable();
    return DatabaseResult::kFailed;
  }
  // Ours come first, so that the user's connection string overrides them (expand_dbname); the
  // environment and a service file fill only what neither names.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  // The values must outlive PQconnectStartParams: literals and the strings below.
  const auto add = [&](const char* key, const char* value) {
    if (Sets(user.get(), key)) return;
    keys.push_back(key);
    values.push_back(value);
  };
  const std::string connectTimeout = Seconds(m_timeouts.connect, 2);
  const auto keepalive = static_cast<long>(m_timeouts.keepalive.count());
  const std::string keepaliveIdle = std::to_string(std::max(1L, keepalive / 2));
  const std::string keepaliveInterval = std::to_string(std::max(1L, keepalive / 4));
  const std::string userTimeout = std::to_string(std::max(1L, keepalive) * 1000);
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) add("connect_timeout", connectTimeout.c_str());
  add("keepalives", "1");
  add("keepalives_idle", keepaliveIdle.c_str());
  add("keepalives_interval", keepaliveInterval.c_str());
  add("keepalives_count", "2");
  add("tcp_user_timeout", userTimeout.c_str());
  add("fallback_application_name", "torv-station");
  keys.push_back("dbname");
  values.push_back(m_conninfo.c_str());
  // After the user's: the record text is UTF-8 whatever the environment says.
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back(nullptr);
  values.push_back(nullptr);

  m_conn = PQconnectStartParams(keys.data(), values.data(), 1);
  if (m_conn == nullptr) return Fail(DatabaseResult::kFailed, error, "out of memory");
  if (PQstatus(m_conn) == CONNECTION_BAD) return Fail(DatabaseResult::kFailed, error, PQerrorMessage(m_conn));
  const auto deadline = std::chrono::steady_clock::now() + m_timeouts.connect;
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING; state != PGRES_POLLING_OK;
       state = PQconnectPoll(m_conn)) {
    if (state == PGRES_POLLING_FAILED) return Fail(DatabaseResult::kFailed, error, PQerrorMessage(m_conn));
    const Wait wait = WaitSocket(state == PGRES_POLLING_WRITING, deadline, stopFd);
    if (wait == Wait::kStopped) return Fail(DatabaseResult::kStopped, error, "stopped");
    if (wait == Wait::kTimedOut)
      return Fail(DatabaseResult::kFailed, error,
                  "no answer from the database server within " + Seconds(m_timeouts.connect, 1) + " s");
    if (wait == Wait::kFailed) return Fail(DatabaseResult::kFailed, error, PQerrorMessage(m_conn));
  }
  const char* password = PQpass(m_conn);
  m_password = password != nullptr ? password : "";
  if (PQsetnonblocking(m_conn, 1) != 0) return Fail(DatabaseResult::kFailed, error, PQerrorMessage(m_conn));
  // The server's notices ("relation ... already exists, skipping") are no news for anyone: libpq
  // would print them on standard error, into the journal.
  PQsetNoticeProcessor(
      m_conn, [](void*, const char*) {}, nullptr);

  // A statement_timeout that the role, the database or the connection string sets is theirs.
  std::string value;
  DatabaseResult result = Exec("SELECT current_setting('statement_timeout')", {}, stopFd, value, error);
  if (result == DatabaseResult::kOk && value == "0") {
    const std::string timeout = std::to_string(m_timeouts.statement.count()) + "ms";
    result =
        Exec("SELECT set_config('statement_timeout', $1, false)", {timeout.c_str()}, stopFd, value, error);
  }
  if (result == DatabaseResult::kRejected) {
    Close();
    return DatabaseResult::kFailed;
  }
  return result;
}

DatabaseResult RecordDatabase::Connect(int stopFd, std::string& error) {
  const DatabaseResult result = Open(stopFd, error);
  if (result != DatabaseResult::kOk) return result;
  std::string done;
  return CheckSchema(stopFd, false, done, error);
}

DatabaseResult RecordDatabase::CreateSchema(int stopFd, std::string& done, std::string& error) {
  DatabaseResult result = Open(stopFd, error);
  if (result == DatabaseResult::kOk) result = CheckSchema(stopFd, true, done, error);
  Close();
  return result;
}

DatabaseResult RecordDatabase::CheckSchema(int stopFd, bool create, std::string& done, std::string& error) {
  m_schemaNotice.clear();
  m_insertColumns = kRecordColumns.size();
  done.clear();
  std::string value;
  // A refusal of our own statements is no record's fault: never kRejected here.
  const auto run = [&](const std::string& sql, const std::vector<const char*>& values = {}) {
    const DatabaseResult result = Exec(sql, values, stopFd, value, error);
    if (result != DatabaseResult::kRejected) return result;
    Close();
    return DatabaseResult::kFailed;
  };
  const std::string versions(kSchemaVersionTable);
  const std::string table(kRecordTable);
  const std::string lock = std::to_string(kSchemaLock);
  const std::string ours = std::to_string(kRecordSchemaVersion);
  DatabaseResult result = run("BEGIN");
  if (result == DatabaseResult::kOk) result = run("SELECT pg_advisory_xact_lock($1::bigint)", {lock.c_str()});
  // What is there, and whether this role may make and change it: it must own what exists and may
  // create in the schema.
  if (result == DatabaseResult::kOk)
    result =
        run("SELECT concat_ws(' ', to_regclass($1) IS NOT NULL, to_regclass($2) IS NOT NULL, "
            "coalesce(has_schema_privilege(current_schema(), 'CREATE'), false) "
            "AND coalesce((SELECT pg_has_role(relowner, 'USAGE') FROM pg_class WHERE oid = to_regclass($1)), "
            "true) "
            "AND coalesce((SELECT pg_has_role(relowner, 'USAGE') FROM pg_class WHERE oid = to_regclass($2)), "
            "true))",
            {kSchemaVersionTable, kRecordTable});
  if (result != DatabaseResult::kOk) return result;
  const bool versionsThere = value.size() >= 1 && value[0] == 't';
  const bool tableThere = value.size() >= 3 && value[2] == 't';
  const bool mayMake = value.size() >= 5 && value[4] == 't';
  if (create && !mayMake) {
    return Fail(
        DatabaseResult::kFailed, error,
        "this role may not make or change the update record tables (it must own them and may create in "
        "the schema): run torv-station --create-schema as the database's owner");
  }
  long version = 0;
  long takesFrom = 0;
  if (versionsThere) {
    result = run("SELECT coalesce(max(version), 0) FROM " + versions);
    if (result != DatabaseResult::kOk) return result;
    version = std::strtol(value.c_str(), nullptr, 10);
    takesFrom = version;
    // From version 2 on the newest row says which older programs may still write.
    if (version >= 2) {
      result = run("SELECT coalesce(compatible_from, version) FROM " + versions +
                   " ORDER BY version DESC LIMIT 1");
      if (result != DatabaseResult::kOk) return result;
      takesFrom = std::strtol(value.c_str(), nullptr, 10);
    }
  }
  if (version > kRecordSchemaVersion && takesFrom > kRecordSchemaVersion) {
    return Fail(DatabaseResult::kSchemaTooNew, error,
                "the database's update records have schema version " + std::to_string(version) +
                    ", newer than this program's " + ours + " and written only by programs of version " +
                    std::to_string(takesFrom) +
                    " on: forwarding stopped until the station program is updated");
  }
  const std::string missing =
      "the table " + table + " is missing, though " + versions + " says schema version " +
      std::to_string(version) +
      ": records wait in the log until it is restored, or made again (empty) by torv-station --create-schema "
      "run as the database's owner";
  if (version > kRecordSchemaVersion) {
    if (!tableThere) return Fail(DatabaseResult::kFailed, error, missing);
    done = "the update record schema is version " + std::to_string(version) + ", newer than this program's " +
           ours + ", and takes its records: left as it is";
    return run("COMMIT");
  }
  if (version == kRecordSchemaVersion && !create) {
    if (!tableThere) return Fail(DatabaseResult::kFailed, error, missing);
    return run("COMMIT");
  }
  if (!mayMake) {
    if (version == 0) {
      return Fail(
          DatabaseResult::kFailed, error,
          "the database has no update record tables yet, and this role may not make them (it must own them "
          "and may create in the schema): run torv-station --create-schema as the database's owner");
    }
    if (version < kRecordSchemaWritable || !tableThere) return Fail(DatabaseResult::kFailed, error, missing);
    // A table of schema 1 or 2 lacks the columns schema 3 added (one of 3, those of 4): rows go in with the
    // columns it has (the record column holds each record whole), and take the rest once the owner upgrades
    // it.
    if (version < 3) {
      m_insertColumns = kRecordColumnsOfSchema2;
    } else if (version < 4) {
      m_insertColumns = kRecordColumnsOfSchema3;
    }
    // An insert-only station on an older schema: our rows fit its table; the owner upgrades it.
    m_schemaNotice = "the database's update record schema is version " + std::to_string(version) +
                     ", older than this program's " + ours +
                     ": records are sent; its owner upgrades it with torv-station --create-schema";
    return run("COMMIT");
  }
  // Each step may run again: an older schema is upgraded and a part that went missing is made again.
  std::vector<std::string> steps = {
      "CREATE TABLE IF NOT EXISTS " + versions +
          " (version integer PRIMARY KEY, made_at timestamptz NOT NULL DEFAULT now(), compatible_from "
          "integer)",
      "ALTER TABLE " + versions + " ADD COLUMN IF NOT EXISTS compatible_from integer",
      CreateRecordTableSql(),
      "ALTER TABLE " + table +
          " ADD COLUMN IF NOT EXISTS work_order text GENERATED ALWAYS AS (tags->>'order') STORED",
      "CREATE INDEX IF NOT EXISTS " + table + "_serial_ended ON " + table +
          " (serial, ended_at DESC NULLS LAST)",
      "DROP INDEX IF EXISTS " + table + "_serial",
      "CREATE INDEX IF NOT EXISTS " + table + "_ended_at ON " + table + " (ended_at)",
      // Yield per work order reads this index alone (an index-only scan): no pass over the records.
      "CREATE INDEX IF NOT EXISTS " + table + "_work_order ON " + table +
          " (work_order, serial) INCLUDE (ok) WHERE work_order IS NOT NULL",
  };
  // Schema 3's and 4's columns on a table made by an older one (a new table has them already). Added
  // without a default, so the upgrade rewrites no row, and older programs' inserts leave them NULL.
  for (std::size_t c = kRecordColumnsOfSchema2; c < kRecordColumns.size(); ++c) {
    steps.push_back("ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS " + kRecordColumns[c].name + " " +
                    kRecordColumns[c].type);
  }
  // Rows that older programs go on sending get their outcome from their ok (they knew no refusal),
  // and are updates (they knew no verification).
  // Rows from before the upgrade keep a NULL outcome: rewriting a whole table under the lock could
  // outlast the statement time-out; the view below reads their ok.
  steps.push_back(
      "CREATE OR REPLACE FUNCTION " + table +
      "_outcome() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN IF NEW.outcome IS NULL AND NEW.ok IS NOT "
      "NULL "
      "THEN NEW.outcome := CASE WHEN NEW.ok THEN 'ok' ELSE 'failed' END; END IF; "
      "IF NEW.kind IS NULL THEN NEW.kind := 'update'; END IF; RETURN NEW; END $f$");
  steps.push_back("CREATE OR REPLACE TRIGGER " + table + "_outcome BEFORE INSERT ON " + table +
                  " FOR EACH ROW EXECUTE FUNCTION " + table + "_outcome()");
  steps.push_back(
      "CREATE OR REPLACE VIEW " + std::string(kSerialLatestView) +
      " AS SELECT DISTINCT ON (serial) serial, ended_at, ok, interrupted, host, slot, port, texts, "
      "work_order, tags, id, coalesce(outcome, CASE WHEN ok THEN 'ok' ELSE 'failed' END) AS outcome, "
      "refusal, package_name, package_version, kind, check_result, forced FROM " +
      table +
      " WHERE serial IS NOT NULL AND serial <> '' ORDER BY serial, ended_at DESC NULLS LAST, id DESC");
  for (const std::string& step : steps) {
    result = run(step);
    if (result != DatabaseResult::kOk) return result;
  }
  const std::string compatible = std::to_string(kRecordSchemaCompatibleFrom);
  result = run(
      "INSERT INTO " + versions +
          " (version, compatible_from) VALUES ($1::integer, $2::integer) ON CONFLICT (version) DO NOTHING",
      {ours.c_str(), compatible.c_str()});
  if (result != DatabaseResult::kOk) return result;
  result = run("COMMIT");
  if (result != DatabaseResult::kOk) return result;
  if (version == 0) {
    done = "made the update record schema, version " + ours;
  } else if (version < kRecordSchemaVersion) {
    done = "upgraded the update record schema from version " + std::to_string(version) + " to " + ours;
  } else if (!tableThere) {
    done = "made the table " + table + " again, empty (" + versions + " said schema version " + ours + ")";
  } else {
    done = "the update record schema is version " + ours + " and complete";
  }
  return DatabaseResult::kOk;
}

DatabaseResult RecordDatabase::Insert(const std::vector<RecordRow>& rows, std::size_t begin, std::size_t end,
                                      int stopFd, std::uint64_t& inserted, std::string& error) {
  inserted = 0;
  if (begin >= end) return DatabaseResult::kOk;
  if (m_insertSql.empty() || m_insertSqlColumns != m_insertColumns) {
    m_insertSql = InsertSql(m_insertColumns);
    m_insertSqlColumns = m_insertColumns;
  }
  std::vector<std::string> arrays(m_insertColumns, "{");
  for (std::size_t c = 0; c < m_insertColumns; ++c) {
    for (std::size_t r = begin; r < end; ++r) AppendElement(arrays[c], rows[r].values[c]);
    arrays[c] += '}';
  }
  std::vector<const char*> values;
  values.reserve(arrays.size());
  for (const std::string& array : arrays) values.push_back(array.c_str());
  std::string tuples;
  const DatabaseResult result = Exec(m_insertSql, values, stopFd, tuples, error);
  if (result == DatabaseResult::kOk) inserted = std::strtoull(tuples.c_str(), nullptr, 10);
  return result;
}

std::string RecordDatabase::Setting(const char* keyword) const {
  if (m_conn == nullptr) return {};
  const ConninfoOptions options(PQconninfo(m_conn), &PQconninfoFree);
  if (!options || !Sets(options.get(), keyword)) return {};
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, keyword) == 0) return option->val;
  }
  return {};
}

bool RecordDatabase::CheckIdle(std::string& error) {
  if (m_conn == nullptr) return false;
  if (PQconsumeInput(m_conn) == 0 || PQstatus(m_conn) == CONNECTION_BAD) {
    Fail(DatabaseResult::kFailed, error, PQerrorMessage(m_conn));
    return false;
  }
  return true;
}

}  // namespace torv
