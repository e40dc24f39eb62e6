// One running tool per user and title. The first instance holds an exclusive lock on a file and
// listens on a local socket next to it; a second start finds the lock taken, asks the first over
// the socket to raise its window, and ends without a window of its own.
//
// Both live in a directory only the user can enter ($XDG_RUNTIME_DIR, or a 0700 directory of ours
// under /tmp named with the uid), so another user can neither take the name first (blocking the
// tool) nor answer in its place. The server still checks each peer's uid (SO_PEERCRED) before it
// acts, and the client checks the server's. The names come from a hash of the title, so any title
// makes a valid file name. A lock released by a crash leaves a stale socket, which the next first
// instance removes and takes over.
#pragma once
#include <QLocalServer>
#include <QObject>
#include <string>

namespace torv {

// The directory for the lock and the socket: $XDG_RUNTIME_DIR when it is a directory of ours with
// no access for others, else /tmp/torv-updater-<uid> (created 0700, or checked the same way when
// it exists). Empty when neither is safe.
std::string PrivateRuntimeDir();

// True when the process at the other end of the connected socket `fd` runs as our user.
bool PeerIsSameUser(int fd);

class SingleInstanceGuard final : public QObject {
  Q_OBJECT

 public:
  enum class Outcome {
    kFirst,         // we are the running instance; RaiseRequested fires when a second one starts
    kAnotherRuns,   // another instance holds the lock; it has been asked to raise its window
    kUnguarded,     // no safe place for the lock: run, but without the guard
  };

  // Bytes a request or an answer may have; anything longer is cut off.
  static constexpr qint64 kMaxMessage = 16;

  // `runtimeDir` empty: PrivateRuntimeDir().
  explicit SingleInstanceGuard(const std::string& key, std::string runtimeDir = {}, QObject* parent = nullptr);
  ~SingleInstanceGuard() override;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  Outcome Acquire();
  const std::string& SocketPath() const { return m_socketPath; }
  const std::string& LockPath() const { return m_lockPath; }

 signals:
  void RaiseRequested();

 private:
  void AcceptConnections();
  bool AskFirstToRaise();

  std::string m_socketPath;
  std::string m_lockPath;
  int m_lockFd = -1;
  QLocalServer m_server;
};

}  // namespace torv
