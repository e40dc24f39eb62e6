/*
 * Lets the kernel decide who is first: whoever binds the abstract name listens on it, and a start
 * that finds it taken becomes a client. Acquire covers both roles: the winner's socket passes to
 * m_server, whose connections AcceptConnections serves from the event loop, while the loser blocks
 * in AskFirstToRaise. One exchange is a request line and an answer line, after each side has
 * checked the other's uid. Failing to get a socket or to reach the holder ends in kUnguarded, not
 * in an error.
 */
#include "app/common/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <utility>

namespace torv {

namespace {

// The server reads by line, so the newline is part of the message; the terminating zero is not
// sent.
constexpr char kRequest[] = "raise\n";
constexpr char kAnswer[] = "ok\n";
constexpr int kAnswerWaitMs = 2000;
// The first instance binds before it listens: a second start in between is refused and retries.
constexpr int kConnectAttempts = 10;
// Slept before each attempt but the first: at most 9 x 200 = 1800 ms in all.
constexpr int kRetryPauseMs = 200;
constexpr int kBacklog = 8;
// A client that says nothing is dropped after this long.
constexpr int kServerIdleMs = 2000;

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The name's bytes follow a zero byte; the length given to bind and connect ends the name, so no
// padding zeros become part of it.
AbstractAddress AddressOf(const std::string& name) {
  AbstractAddress result;
  result.address.sun_family = AF_UNIX;
  // Caps the name at what sun_path holds. Ours stay below that: "torv-updater-demo" with a
  // ten-digit uid gives 5 + 17 + 1 + 10 + 1 + 32 = 66 bytes.
  const std::size_t size = std::min(name.size(), sizeof result.address.sun_path - 1);
  std::memcpy(result.address.sun_path + 1, name.data(), size);
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return result;
}

// Closes its descriptor on every return path unless Release has handed it on.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }
  int Release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

}  // namespace

// Hashing turns a title of any length and content into 32 plain characters, so the name fits a
// socket address.
std::string InstanceSocketName(std::string_view program, const std::string& title) {
  const QByteArray hash =
      QCryptographicHash::hash(QByteArray::fromStdString(title), QCryptographicHash::Sha256).toHex().left(32);
  return "torv/" + std::string(program) + "/" + std::to_string(getuid()) + "/" + hash.toStdString();
}

bool PeerIsSameUser(int fd) {
  if (fd < 0) return false;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel supplies these credentials, so the peer cannot claim another uid.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == getuid();
}

SingleInstanceGuard::SingleInstanceGuard(std::string_view program, const std::string& title, QObject* parent)
    : QObject(parent), m_name(InstanceSocketName(program, title)) {
  m_server.setSocketOptions(QLocalServer::AbstractNamespaceOption);
  connect(&m_server, &QLocalServer::newConnection, this, [this] { AcceptConnections(); });
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (m_server.isListening()) m_server.close();  // frees the name
}

SingleInstanceGuard::Outcome SingleInstanceGuard::Acquire() {
  if (m_server.isListening()) return Outcome::kFirst;
  const AbstractAddress address = AddressOf(m_name);
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.Get() < 0) return Outcome::kUnguarded;
  // The bind is itself the test: two starts at once cannot both succeed, as they could if the name
  // were looked up first.
  if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
    if (listen(listener.Get(), kBacklog) != 0 || !m_server.listen(listener.Get())) return Outcome::kUnguarded;
    listener.Release();  // the server owns it now
    return Outcome::kFirst;
  }
  if (errno != EADDRINUSE) return Outcome::kUnguarded;
  switch (AskFirstToRaise()) {
    case Ask::kRaised:
      return Outcome::kAnotherRuns;
    case Ask::kNotOurs:
    case Ask::kNoAnswer:
      break;
  }
  return Outcome::kUnguarded;
}

void SingleInstanceGuard::AcceptConnections() {
  // One signal may stand for several waiting clients, so take them until none is left.
  while (QLocalSocket* client = m_server.nextPendingConnection()) {
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    if (!PeerIsSameUser(static_cast<int>(client->socketDescriptor()))) {
      client->abort();
      client->deleteLater();
      continue;
    }
    // Counts from acceptance and is not restarted by data; with client as its context it lapses if
    // the socket is deleted first.
    QTimer::singleShot(kServerIdleMs, client, [client] { client->abort(); });
    connect(client, &QLocalSocket::readyRead, this, [this, client] {
      if (!client->canReadLine()) {
        if (client->bytesAvailable() >= kMaxMessage) client->abort();  // no line within bounds
        return;
      }
      const QByteArray line = client->readLine(kMaxMessage);
      if (line == kRequest) {
        // Answer before emitting, so that the second start need not wait for what the signal's
        // receivers do.
        client->write(kAnswer);
        client->flush();
        emit RaiseRequested();
      }
      client->disconnectFromServer();
    });
  }
}

// Once connected to a holder of our user, each path returns kRaised; kNoAnswer means no socket or
// ten failed connects.
SingleInstanceGuard::Ask SingleInstanceGuard::AskFirstToRaise() {
  const AbstractAddress address = AddressOf(m_name);
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    // Non-blocking: a full backlog answers EAGAIN instead of holding us.
    Fd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socketFd.Get() < 0) return Ask::kNoAnswer;
    if (::connect(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0)
      continue;
    if (!PeerIsSameUser(socketFd.Get())) return Ask::kNotOurs;
    // The holder is a program of our user: it runs, whether or not it answers in time.
    if (send(socketFd.Get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof kRequest - 1)) {
      return Ask::kRaised;
    }
    // Wait for the answer, so that the first has read the request before we go.
    char answer[kMaxMessage] = {};
    std::size_t received = 0;
    // One deadline for the whole answer, so a peer sending byte by byte cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    while (received < sizeof kAnswer - 1) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      pollfd entry{socketFd.Get(), POLLIN, 0};
      // The test of left comes first because poll takes a negative timeout as no limit.
      if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = recv(socketFd.Get(), answer + received, sizeof answer - received, 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    return Ask::kRaised;
  }
  return Ask::kNoAnswer;
}

}  // namespace torv
