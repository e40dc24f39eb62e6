// A PostgreSQL server of the test's own: a data directory copied from a template made once per
// build (initdb is slow), a Unix socket in a private directory and no TCP, run as `nobody` when
// the tests run as root (the server refuses root). The test can kill it (-9), stop and continue it
// (SIGSTOP, SIGCONT) and start it again. The superuser torv_admin logs in without a password; every
// other role with its password (scram-sha-256). Used by the db test tier and the forwarder's
// benchmark.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace torv::test {

class PgServer {
 public:
  // Not durable: no fsync, for tests that need no power-cut safety and want speed.
  explicit PgServer(bool durable = false);
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // The data directory and the authentication rules. False with the reason.
  bool Init(std::string& error);
  // Starts the server and waits until it takes connections.
  bool Start(std::string& error);
  // Fast shutdown, waited for.
  void Stop();
  // SIGKILL to the server and every backend.
  void Kill();
  void Pause();   // SIGSTOP to every server process
  void Resume();  // SIGCONT
  bool Running() const { return m_pid > 0; }

  // A directory of the test's own beside the server's (removed with it).
  const std::string& Scratch() const { return m_scratch; }
  std::string Conninfo(const std::string& user, const std::string& database) const;

  // One statement as the superuser; every value a parameter. The first field of the first row (or
  // the command's row count); nullopt with the reason on an error.
  std::optional<std::string> Query(const std::string& sql, const std::vector<std::string>& values,
                                   const std::string& database, std::string& error) const;
  std::string Log() const;

 private:
  std::string m_root;
  std::string m_scratch;
  bool m_durable = false;
  pid_t m_pid = -1;
  bool m_paused = false;
  // While paused: a process that continues the server if this test process dies first (a stopped
  // server would act on its parent-death signal only once continued, and linger stopped).
  pid_t m_pauseGuard = -1;
  void EndPauseGuard();
};

}  // namespace torv::test
