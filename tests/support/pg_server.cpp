#include "support/pg_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace torv::test {
namespace {

constexpr const char* kPort = "5432";

struct ServerUser {
  bool drop = false;  // running as root: the server runs as nobody
  uid_t uid = 0;
  gid_t gid = 0;
};

ServerUser TheServerUser() {
  ServerUser user;
  if (geteuid() != 0) return user;
  const passwd* nobody = getpwnam("nobody");
  user.drop = true;
  user.uid = nobody != nullptr ? nobody->pw_uid : 65534;
  user.gid = nobody != nullptr ? nobody->pw_gid : 65534;
  return user;
}

bool GiveToServer(const std::string& path) {
  const ServerUser user = TheServerUser();
  return !user.drop || chown(path.c_str(), user.uid, user.gid) == 0;
}

// Forks and execs argv, as the server's user when `asServer`, output to `log`; the child's pid.
pid_t Spawn(const std::vector<std::string>& args, bool asServer, const std::string& log, bool newSession) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const ServerUser user = TheServerUser();
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (newSession) setsid();
    if (asServer && user.drop &&
        (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0))
      _exit(126);
    // A server whose test is gone (killed, interrupted) shuts down at once rather than lingering.
    // Set after the change of user, which clears it.
    if (newSession && (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent)) _exit(125);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    // Nothing else of the test's: a server that outlives it must not hold its pipes open (ctest
    // and gtest read a test's output until every writer has closed it).
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out);
  return pid;
}

bool RunToEnd(const std::vector<std::string>& args, bool asServer, const std::string& log) {
  const pid_t pid = Spawn(args, asServer, log, false);
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The postmaster's children: every backend makes itself a process group leader, so a signal to the
// postmaster's group does not reach them.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// initdb once per build tree, under a lock, for every test process to copy.
bool MakeTemplate(std::string& error) {
  const std::string target = TORV_PG_TEMPLATE;
  const int lock = open((target + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    error = "cannot lock " + target + ".lock";
    if (lock >= 0) close(lock);
    return false;
  }
  bool ok = std::filesystem::exists(target + "/PG_VERSION");
  if (!ok) {
    char staging[] = "/tmp/torv-pg-template-XXXXXX";
    if (mkdtemp(staging) != nullptr && chmod(staging, 0755) == 0 && GiveToServer(staging)) {
      const std::string log = std::string(staging) + "/initdb.log";
      ok = RunToEnd({std::string(TORV_PG_BIN) + "/initdb", "-D", std::string(staging) + "/data", "-U",
                     "torv_admin", "--auth=trust", "--no-sync", "--locale=C", "--encoding=UTF8"},
                    true, log);
      std::filesystem::remove_all(target + ".tmp");
      ok = ok &&
           RunToEnd({"/bin/cp", "-a", std::string(staging) + "/data", target + ".tmp"}, false, "/dev/null") &&
           rename((target + ".tmp").c_str(), target.c_str()) == 0;
      if (!ok) error = "initdb failed: " + ReadAll(log);
      std::filesystem::remove_all(staging);
    } else {
      error = "cannot make a directory for initdb";
    }
  }
  close(lock);
  return ok;
}

}  // namespace

PgServer::PgServer(bool durable) : m_durable(durable) {
  char root[] = "/tmp/torv-pg-XXXXXX";
  if (mkdtemp(root) != nullptr) {
    m_root = root;
    // The server's user must reach its directories through this one.
    chmod(root, 0755);
    m_scratch = m_root + "/test";
    mkdir(m_scratch.c_str(), 0700);
  }
}

PgServer::~PgServer() {
  Stop();
  if (!m_root.empty()) std::filesystem::remove_all(m_root);
}

bool PgServer::Init(std::string& error) {
  if (m_root.empty()) {
    error = "no temporary directory";
    return false;
  }
  if (!MakeTemplate(error)) return false;
  const std::string socket = m_root + "/socket";
  if (mkdir(socket.c_str(), 0700) != 0 || !GiveToServer(socket) ||
      !RunToEnd({"/bin/cp", "-a", TORV_PG_TEMPLATE, m_root + "/data"}, false, "/dev/null")) {
    error = "cannot lay out the server's directories in " + m_root;
    return false;
  }
  std::ofstream rules(m_root + "/data/pg_hba.conf", std::ios::trunc);
  rules << "local all torv_admin trust\nlocal all all scram-sha-256\n";
  return static_cast<bool>(rules);
}

bool PgServer::Start(std::string& error) {
  if (m_pid > 0) return true;
  m_pid = Spawn({std::string(TORV_PG_BIN) + "/postgres", "-D", m_root + "/data", "-k", m_root + "/socket",
                 "-p", kPort, "-c", "listen_addresses=", "-c", "fsync=off", "-c", "full_page_writes=off"},
                true, m_root + "/server.log", true);
  if (m_pid < 0) {
    error = "cannot start postgres";
    return false;
  }
  const std::string admin = Conninfo("torv_admin", "postgres");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (PQping(admin.c_str()) == PQPING_OK) return true;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      error = "postgres ended: " + Log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = "postgres did not take connections within 60 s: " + Log();
  Kill();
  return false;
}

void PgServer::Stop() {
  if (m_pid <= 0) return;
  Resume();
  kill(m_pid, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(m_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_pid = -1;
}

void PgServer::Kill() {
  if (m_pid <= 0) return;
  // Once the postmaster is gone its children are no longer known as its: list them first.
  const std::vector<pid_t> children = ChildrenOf(m_pid);
  kill(m_pid, SIGKILL);
  for (const pid_t child : children) kill(child, SIGKILL);
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
  m_paused = false;
  EndPauseGuard();
}

void PgServer::Pause() {
  if (m_pid <= 0 || m_paused) return;
  // The postmaster first, so that it starts no new child meanwhile.
  kill(m_pid, SIGSTOP);
  std::vector<pid_t> stopped = ChildrenOf(m_pid);
  for (const pid_t child : stopped) kill(child, SIGSTOP);
  stopped.push_back(m_pid);
  m_paused = true;
  // If this process dies while the server is stopped (a crash, Ctrl-C, a time-out), the guard
  // continues it: then the postmaster acts on its parent-death signal and shuts down.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR1);
  const pid_t parent = getpid();
  const pid_t guard = fork();
  if (guard == 0) {
    // Only async-signal-safe calls from here on.
    sigprocmask(SIG_BLOCK, &wake, nullptr);
    int signal = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGUSR1) == 0 && getppid() == parent) sigwait(&wake, &signal);
    for (const pid_t pid : stopped) kill(pid, SIGCONT);
    _exit(0);
  }
  m_pauseGuard = guard;
}

void PgServer::Resume() {
  if (m_pid <= 0 || !m_paused) return;
  for (const pid_t child : ChildrenOf(m_pid)) kill(child, SIGCONT);
  kill(m_pid, SIGCONT);
  m_paused = false;
  EndPauseGuard();
}

void PgServer::EndPauseGuard() {
  if (m_pauseGuard <= 0) return;
  kill(m_pauseGuard, SIGKILL);
  int status = 0;
  while (waitpid(m_pauseGuard, &status, 0) < 0 && errno == EINTR) {
  }
  m_pauseGuard = -1;
}

std::string PgServer::Conninfo(const std::string& user, const std::string& database) const {
  return "host=" + m_root + "/socket port=" + kPort + " user=" + user + " dbname=" + database;
}

std::optional<std::string> PgServer::Query(const std::string& sql, const std::vector<std::string>& values,
                                           const std::string& database, std::string& error) const {
  PGconn* conn = PQconnectdb(Conninfo("torv_admin", database).c_str());
  std::optional<std::string> answer;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = std::string("cannot connect as torv_admin: ") + PQerrorMessage(conn);
    PQfinish(conn);
    return answer;
  }
  std::vector<const char*> params;
  for (const std::string& value : values) params.push_back(value.c_str());
  PGresult* result = PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(),
                                  nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK) {
    answer = PQntuples(result) > 0 && PQgetisnull(result, 0, 0) == 0 ? PQgetvalue(result, 0, 0) : "";
  } else if (status == PGRES_COMMAND_OK) {
    answer = PQcmdTuples(result);
  } else {
    error = sql + ": " + PQresultErrorMessage(result);
  }
  PQclear(result);
  PQfinish(conn);
  return answer;
}

std::string PgServer::Log() const { return ReadAll(m_root + "/server.log"); }

}  // namespace torv::test
