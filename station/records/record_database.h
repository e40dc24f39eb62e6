// The line's database as the record forwarder sees it: one libpq connection, the record table it
// makes when missing, and batches of records inserted once each.
//
// Connection settings are PostgreSQL's own: a libpq connection string or URI ("host=db1
// dbname=line", "postgresql://station@db1/line?sslmode=verify-full"), and whatever it leaves out
// from the PG* environment, the service file and ~/.pgpass, as libpq takes them. Every wait on the
// server has a deadline of our own as well as libpq's connect_timeout and TCP keepalives: a server
// that is stopped still has its socket answered by the kernel, so only a clock on our side ends
// such a wait. Each wait also ends at once when a given descriptor becomes readable (the
// forwarder's stop).
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "station/records/record_row.h"

struct pg_conn;

namespace torv {

// The schema this program makes and writes. Version 2 added, beside version 1's tables: the
// work_order column (the "order" tag) and its index, an index on (serial, ended_at), the view of each
// serial's latest outcome, and the version table's compatible_from. Version 3 added the outcome
// (ok, failed, refused), the refusal and the package columns (name, version, SHA-256, key, trust).
// Version 4 added the kind (update, verify), the check's result and offset, and forced; the
// outcome column takes current, different and unreadable.
inline constexpr int kRecordSchemaVersion = 4;
// Written beside our version: programs of this schema version on still write to a database of ours
// (our steps since were additive). A database whose newest version says a number above ours stops
// our forwarding; one at or below ours is written.
inline constexpr int kRecordSchemaCompatibleFrom = 1;
// The oldest schema whose record table takes our rows: a database that old which this role may not
// upgrade is written as it is (with a notice to upgrade it), into the columns its table has.
inline constexpr int kRecordSchemaWritable = 1;
inline constexpr const char* kRecordTable = "torv_update_records";
inline constexpr const char* kSchemaVersionTable = "torv_schema_version";
inline constexpr const char* kSerialLatestView = "torv_serial_latest";

// False with the reason when libpq cannot read the connection string. A bare word is a database
// name, as for psql. The reason never quotes the string.
bool CheckConninfo(const std::string& conninfo, std::string& error);
// False with the reason when the connection string cannot be read, or when it holds a password (a
// "password" key word, or a URI's user:password@), which on a command line every user of the
// machine could read in the process list. The reason never quotes the string.
bool CheckConninfoForCommandLine(const std::string& conninfo, std::string& error);
// The connection string as key='value' pairs with the password shown as ***, for messages;
// "(unreadable connection string)" when libpq cannot read it.
std::string MaskedConninfo(const std::string& conninfo);

struct DatabaseTimeouts {
  // libpq's connect_timeout (whole seconds, at least 2) unless the connection string or
  // PGCONNECT_TIMEOUT sets one (a service file's does not count: ours is given first), and our own
  // deadline of each connection attempt.
  std::chrono::milliseconds connect{5000};
  // The server's statement_timeout when neither the connection nor the role or database sets one,
  // and our deadline of each round trip (a second more, so the server's own error comes first).
  std::chrono::milliseconds statement{10000};
  // TCP keepalives and tcp_user_timeout, unless the connection string sets them (as above): a
  // network that died under an idle or busy connection ends it within about this long.
  std::chrono::seconds keepalive{10};
};

enum class DatabaseResult {
  kOk,
  kFailed,        // could not connect, lost the server, a refusal (retry later)
  kStopped,       // the stop descriptor became readable
  kSchemaTooNew,  // the database has a newer record schema than this program
  kRejected,      // the server refused the batch's data (it would refuse it again)
};

class RecordDatabase {
 public:
  RecordDatabase(const std::string& conninfo, DatabaseTimeouts timeouts);
  ~RecordDatabase();
  RecordDatabase(const RecordDatabase&) = delete;
  RecordDatabase& operator=(const RecordDatabase&) = delete;

  // Connects, sets the statement time-out, and checks the schema (under an advisory lock, so
  // stations that start together make it once): none yet, or an older one, is made or upgraded when
  // this role may (it owns the tables, or may create in the schema); an older one it may not upgrade
  // is written as it is, with SchemaNotice() saying so. Anything missing that the version table says
  // is there (a dropped record table) is not made again: that is an error until the owner restores
  // it or runs CreateSchema. On anything but kOk the connection is closed and `error` says why in the
  // server's own words, shortened.
  DatabaseResult Connect(int stopFd, std::string& error);
  // For the database's owner (torv-station --create-schema): connects, then makes the schema, upgrades
  // it to ours, or makes again what is missing of it; `done` says which in a line. kSchemaTooNew
  // when the database's schema is newer than ours and does not take our records. The connection is
  // closed afterwards.
  DatabaseResult CreateSchema(int stopFd, std::string& done, std::string& error);
  // Set by Connect: a schema older than ours that this role may not upgrade. Empty otherwise.
  const std::string& SchemaNotice() const { return m_schemaNotice; }
  // Inserts rows [begin, end) in one statement (one transaction); a row whose id is there already
  // is left as it is. `inserted` counts the rows that were new. On anything but kOk the connection
  // is closed.
  DatabaseResult Insert(const std::vector<RecordRow>& rows, std::size_t begin, std::size_t end, int stopFd,
                        std::uint64_t& inserted, std::string& error);
  // For an idle connection whose socket became readable: reads what the server sent (a shutdown
  // notice); false with the reason, and the connection closed, when it has gone.
  bool CheckIdle(std::string& error);
  bool Connected() const { return m_conn != nullptr; }
  // The value libpq took for a connection key word (from the string, the environment, a service
  // file or ours); empty when unset or not connected. Never give it "password" to print.
  std::string Setting(const char* keyword) const;
  // The connection's socket, -1 when not connected.
  int Socket() const;
  void Close();

 private:
  enum class Wait { kReady, kTimedOut, kStopped, kFailed };
  Wait WaitSocket(bool forWrite, std::chrono::steady_clock::time_point deadline, int stopFd);
  DatabaseResult Exec(const std::string& sql, const std::vector<const char*>& values, int stopFd,
                      std::string& result, std::string& error);
  DatabaseResult Open(int stopFd, std::string& error);
  DatabaseResult CheckSchema(int stopFd, bool create, std::string& done, std::string& error);
  std::string Shorten(std::string text) const;
  DatabaseResult Fail(DatabaseResult result, std::string& error, std::string text);

  std::string m_conninfo;
  DatabaseTimeouts m_timeouts;
  pg_conn* m_conn = nullptr;
  std::string m_password;  // the one libpq used, kept only to strike it from messages
  std::string m_insertSql;
  std::size_t m_insertSqlColumns = 0;
  std::size_t m_insertColumns = kRecordColumns.size();  // the first this many of kRecordColumns
  std::string m_schemaNotice;
};

}  // namespace torv
