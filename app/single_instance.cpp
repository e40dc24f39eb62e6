#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace torv {

namespace {

constexpr const char* kRequest = "raise\n";
constexpr const char* kAnswer = "ok\n";
constexpr int kConnectWaitMs = 1000;
constexpr int kAnswerWaitMs = 2000;
// The first instance takes the lock before it listens: a second start in between retries.
constexpr int kConnectAttempts = 10;
constexpr int kRetryPauseMs = 200;
// A client that says nothing is dropped after this long.
constexpr int kServerIdleMs = 2000;

// A directory of ours that nobody else may enter or change; not a symbolic link.
bool IsPrivateDir(const std::string& path) {
  struct stat info {};
  if (path.empty() || path.front() != '/' || lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::string PrivateRuntimeDir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && IsPrivateDir(xdg)) return xdg;
  // /tmp is shared: another user may have created our name first, so what is there after mkdir
  // must be checked whichever way mkdir went. The sticky bit keeps it from being swapped later.
  const std::string fallback = "/tmp/torv-updater-" + std::to_string(getuid());
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return IsPrivateDir(fallback) ? fallback : std::string();
}

bool PeerIsSameUser(int fd) {
  if (fd < 0) return false;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == getuid();
}

SingleInstanceGuard::SingleInstanceGuard(const std::string& key, std::string runtimeDir, QObject* parent)
    : QObject(parent) {
  if (runtimeDir.empty()) runtimeDir = PrivateRuntimeDir();
  if (runtimeDir.empty() || !IsPrivateDir(runtimeDir)) return;
  const QByteArray hash =
      QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256).toHex().left(32);
  const std::string base = runtimeDir + "/torv-updater-" + hash.toStdString();
  // A socket path must fit sockaddr_un; a longer directory leaves the tool unguarded.
  if (base.size() + 5 >= sizeof(sockaddr_un{}.sun_path)) return;
  m_socketPath = base + ".sock";
  m_lockPath = base + ".lock";
  m_server.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&m_server, &QLocalServer::newConnection, this, [this] { AcceptConnections(); });
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (m_server.isListening()) m_server.close();  // also removes the socket file
  if (m_lockFd >= 0) close(m_lockFd);            // releases the lock
}

SingleInstanceGuard::Outcome SingleInstanceGuard::Acquire() {
  if (m_lockPath.empty()) return Outcome::kUnguarded;
  if (m_lockFd < 0) {
    m_lockFd = open(m_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat info {};
    if (m_lockFd < 0 || fstat(m_lockFd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != getuid()) {
      if (m_lockFd >= 0) close(m_lockFd);
      m_lockFd = -1;
      return Outcome::kUnguarded;
    }
  }
  if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    AskFirstToRaise();
    close(m_lockFd);
    m_lockFd = -1;
    return Outcome::kAnotherRuns;
  }
  // The lock is ours, so any socket file left here belongs to an instance that is gone.
  QLocalServer::removeServer(QString::fromStdString(m_socketPath));
  // Without the socket we still hold the lock: a second start then ends without reaching us,
  // which is the lesser harm than two tools writing to one device.
  m_server.listen(QString::fromStdString(m_socketPath));
  return Outcome::kFirst;
}

void SingleInstanceGuard::AcceptConnections() {
  while (QLocalSocket* client = m_server.nextPendingConnection()) {
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    if (!PeerIsSameUser(static_cast<int>(client->socketDescriptor()))) {
      client->abort();
      client->deleteLater();
      continue;
    }
    QTimer::singleShot(kServerIdleMs, client, [client] { client->abort(); });
    connect(client, &QLocalSocket::readyRead, this, [this, client] {
      if (!client->canReadLine()) {
        if (client->bytesAvailable() >= kMaxMessage) client->abort();  // no line within bounds
        return;
      }
      const QByteArray line = client->readLine(kMaxMessage);
      if (line == kRequest) {
        client->write(kAnswer);
        client->flush();
        emit RaiseRequested();
      }
      client->disconnectFromServer();
    });
  }
}

bool SingleInstanceGuard::AskFirstToRaise() {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(m_socketPath));
    if (!socket.waitForConnected(kConnectWaitMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
      continue;
    }
    if (!PeerIsSameUser(static_cast<int>(socket.socketDescriptor()))) return false;
    socket.write(kRequest);
    if (!socket.waitForBytesWritten(kConnectWaitMs)) return false;
    while (!socket.canReadLine() && socket.bytesAvailable() < kMaxMessage && socket.waitForReadyRead(kAnswerWaitMs)) {
    }
    return socket.readLine(kMaxMessage) == kAnswer;
  }
  return false;
}

}  // namespace torv
