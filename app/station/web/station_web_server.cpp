#include "app/station/web/station_web_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/station/web/embedded_files.h"
#include "app/station/web/listen_address.h"
#include "app/station/web/record_history.h"
#include "app/station/web/station_metrics.h"
#include "station/records/update_record.h"

namespace torv {
namespace {

constexpr const char* kSecurityPolicy =
    "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr unsigned kListenBacklog = 64;
// An event stream's writes: a state event larger than this goes out in pieces.
constexpr std::size_t kStreamBlockBytes = 16384;
// How long Stop lets the event streams see that the server is going before it ends them.
constexpr std::chrono::milliseconds kStreamsEndWait{2000};

// The server's threads yield to the slots' when the processors are short.
void LowerThisThreadsPriority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // Linux: with PRIO_PROCESS a thread id names that thread alone. Failure only means no change.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

void AddCommonHeaders(MHD_Response* response) {
  MHD_add_response_header(response, "Content-Security-Policy", kSecurityPolicy);
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A header name is a token (RFC 9110): no whitespace, no separators, no control bytes.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
  });
}

// What the request's headers hold that decides whether it is refused as malformed.
struct HeaderCheck {
  unsigned hosts = 0;
  unsigned lengths = 0;
  bool malformed = false;
};

MHD_Result CheckHeader(void* cls, MHD_ValueKind /*kind*/, const char* key, std::size_t keySize,
                       const char* value, std::size_t valueSize) {
  auto& check = *static_cast<HeaderCheck*>(cls);
  const std::string_view name(key, keySize);
  const std::string_view text(value == nullptr ? "" : value, value == nullptr ? 0 : valueSize);
  // "Transfer-Encoding : chunked" arrives as a name with a space in it; a proxy in front may have
  // read it as the real header.
  if (!IsToken(name)) check.malformed = true;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) check.malformed = true;
  }
  if (EqualsNoCase(name, MHD_HTTP_HEADER_HOST)) ++check.hosts;
  if (EqualsNoCase(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) ++check.lengths;
  return MHD_YES;
}

}  // namespace

// Per connection, from the library's "started" to its "closed".
struct StationWebServer::Connection {
  int fd = -1;
  unsigned requests = 0;  // carried so far; touched on the library's thread only
  // Under the server's m_connectionsMutex: whether a request's headers are awaited, since when,
  // and whether the socket has been shut for being too slow with them.
  bool awaitingHeaders = true;
  std::chrono::steady_clock::time_point since;
  bool shut = false;
};

// One open event stream. Its connection is suspended while it has nothing to send and resumed
// when there is (a new snapshot, a heartbeat, the server stopping).
struct StationWebServer::Stream {
  StationWebServer* server = nullptr;
  MHD_Connection* connection = nullptr;
  int fd = -1;
  // Touched on the HTTP library's thread only.
  std::string pending;  // what is still to go out
  std::size_t sent = 0;
  std::uint64_t version = 0;  // of the last state sent
  std::uint64_t beats = 0;    // heartbeats sent
  // Guards `suspended`, and is held across suspending and resuming, so that a connection is
  // resumed only once it really is suspended.
  std::mutex mutex;
  bool suspended = false;
};

struct StationWebServer::Handlers {
  static MHD_Result Send(MHD_Connection* connection, unsigned status, std::string_view type,
                         std::string_view body, bool copy, const char* cacheControl, bool close) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), copy ? MHD_RESPMEM_MUST_COPY : MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    AddCommonHeaders(response);
    MHD_add_response_header(response, "Content-Type", std::string(type).c_str());
    MHD_add_response_header(response, "Cache-Control", cacheControl);
    if (close) MHD_add_response_header(response, "Connection", "close");
    if (status == 405) MHD_add_response_header(response, "Allow", "GET, HEAD");
    if (status == 503) MHD_add_response_header(response, "Retry-After", "10");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
  }

  // An error: {"error":"..."} under /api/, plain text elsewhere.
  static MHD_Result Refuse(MHD_Connection* connection, std::string_view path, unsigned status,
                           const char* text, bool close) {
    if (path.rfind("/api/", 0) == 0) {
      std::string sentence(text);
      while (!sentence.empty() && sentence.back() == '\n') sentence.pop_back();
      return Send(connection, status, "application/json", "{\"error\":" + JsonString(sentence) + "}", true,
                  "no-store", close);
    }
    return Send(connection, status, "text/plain; charset=utf-8", text, false, "no-store", close);
  }

  static StationWebServer::Connection* ConnectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<StationWebServer::Connection*>(info->socket_context);
  }

  static MHD_Result Request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                            const char* /*version*/, const char* /*uploadData*/, std::size_t* /*uploadSize*/,
                            void** requestContext) {
    LowerThisThreadsPriority();
    auto& server = *static_cast<StationWebServer*>(cls);
    if (*requestContext == nullptr) {
      // First call, with the headers: refuse what is refused at once (closing the connection, as
      // the library does when it answers before the request has been read whole); the answer to
      // the rest waits for the second call, so that the connection may carry another request.
      *requestContext = &server;
      if (StationWebServer::Connection* state = ConnectionOf(connection)) {
        const std::lock_guard lock(server.m_connectionsMutex);
        state->awaitingHeaders = false;
      }
      const std::string_view path(url);
      HeaderCheck check;
      MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &CheckHeader, &check);
      if (check.malformed || check.hosts > 1 || check.lengths > 1)
        return Refuse(connection, path, 400, "Malformed request headers.\n", true);
      const std::string_view verb(method);
      if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD)
        return Refuse(connection, path, 405, "Only GET and HEAD here.\n", true);
      const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
      if (host == nullptr ||
          !IsAllowedHost(host, server.m_boundPort, server.m_address, server.m_allowedHosts))
        return Refuse(connection, path, 421, "This server does not answer to that host name.\n", true);
      if (path.size() > server.m_limits.maxPathBytes)
        return Refuse(connection, path, 414, "Path too long.\n", true);
      const char* bodyLength =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if ((bodyLength != nullptr && std::string_view(bodyLength) != "0") ||
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) !=
              nullptr)
        return Refuse(connection, path, 413, "No request here takes a body.\n", true);
      return MHD_YES;
    }

    bool close = server.m_stopping.load();
    if (StationWebServer::Connection* state = ConnectionOf(connection))
      close = close || ++state->requests >= server.m_limits.maxRequestsPerConnection;
    const bool head = std::string_view(method) == MHD_HTTP_METHOD_HEAD;
    const std::string_view path(url);
    const std::shared_ptr<const StationSnapshot> snapshot = server.m_keeper.Current();
    if (path == "/api/v1/slots") {
      std::string body = SlotsJson(snapshot->views, snapshot->nowMs, snapshot->summary.takingUpdates,
                                   snapshot->summary.autoStart, snapshot->summary.verifying);
      body.insert(body.size() - 1, ",\"takenAt\":" + JsonString(snapshot->summary.takenAt));
      return Send(connection, 200, "application/json", body, true, "no-store", close);
    }
    if (path == "/api/v1/summary")
      return Send(connection, 200, "application/json", SummaryJson(snapshot->summary), true, "no-store",
                  close);
    if (path == "/metrics") {
      MetricsInput input;
      input.views = &snapshot->views;
      input.summary = &snapshot->summary;
      input.durationsOk = &snapshot->durationsOk;
      input.durationsFailed = &snapshot->durationsFailed;
      if (snapshot->forwarding) input.forwarding = &*snapshot->forwarding;
      input.outputs = &snapshot->outputs;
      input.eventStreams = server.EventStreams();
      input.nowMs = snapshot->nowMs;
      input.takenAt = snapshot->takenAt;
      input.watchdogWithheld = snapshot->watchdogWithheld;
      input.processStartSeconds = server.m_processStart;
      return Send(connection, 200, "text/plain; version=0.0.4; charset=utf-8", MetricsText(input), true,
                  "no-store", close);
    }
    if (path == "/api/v1/recent" || path == "/api/v1/history")
      return FromTheLog(server, connection, path, close);
    if (path == "/api/v1/events") return Events(server, connection, head);
    if (const EmbeddedFile* file = FindEmbeddedFile(path == "/" ? "/index.html" : path))
      return Send(connection, 200, file->contentType, file->body, false, "no-cache", close);
    return Refuse(connection, path, 404, "Not found.\n", close);
  }

  static MHD_Result FromTheLog(StationWebServer& server, MHD_Connection* connection, std::string_view path,
                               bool close) {
    if (server.m_recordPath.empty())
      return Refuse(connection, path, 404, "This station keeps no record log.\n", close);
    const bool history = path == "/api/v1/history";
    std::string_view serial;
    if (history) {
      const char* value = nullptr;
      std::size_t size = 0;
      if (MHD_lookup_connection_value_n(connection, MHD_GET_ARGUMENT_KIND, "serial", 6, &value, &size) !=
              MHD_YES ||
          value == nullptr || !IsSerialQuery(std::string_view(value, size)))
        return Refuse(connection, path, 400,
                      "Give serial=: 1 to 64 bytes of text without control characters.\n", close);
      serial = std::string_view(value, size);
    }
    LogExcerpt excerpt;
    std::string error;
    // Only lines that name the serial as a record writes it are parsed.
    const std::string mustHold = history ? "\"serial\":" + JsonString(serial) : std::string();
    if (!ReadLogExcerpt(server.m_recordPath, history ? HISTORY_WINDOW_BYTES : RECENT_WINDOW_BYTES, mustHold,
                        excerpt, error)) {
      const std::string text = "The record log cannot be read: " + error + "\n";
      return Refuse(connection, path, 503, text.c_str(), close);
    }
    const std::string takenAt = FormatUtc(std::chrono::system_clock::now());
    return Send(connection, 200, "application/json",
                history ? SerialHistoryJson(serial, excerpt, takenAt) : RecentUnitsJson(excerpt, takenAt),
                true, "no-store", close);
  }

  static MHD_Result Events(StationWebServer& server, MHD_Connection* connection, bool head) {
    if (head) return Send(connection, 200, "text/event-stream", "", false, "no-store", false);
    constexpr std::string_view kPath = "/api/v1/events";
    if (server.m_stopping.load()) return Refuse(connection, kPath, 503, "The station is stopping.\n", true);
    auto stream = std::make_shared<Stream>();
    stream->server = &server;
    stream->connection = connection;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      stream->fd = info->connect_fd;
      // Left to itself the kernel grows a send buffer to megabytes for a reader that never reads.
      setsockopt(stream->fd, SOL_SOCKET, SO_SNDBUF, &server.m_limits.streamSendBufferBytes,
                 sizeof server.m_limits.streamSendBufferBytes);
    }
    // The page reconnects this long after losing the stream.
    stream->pending = "retry: 2000\n\n";
    {
      const std::lock_guard lock(server.m_streamsMutex);
      if (server.m_streams.size() >= server.m_limits.maxEventStreams)
        return Refuse(connection, kPath, 503, "Too many pages are watching; this one tries again shortly.\n",
                      true);
      server.m_streams.push_back(stream);
    }
    // The response owns one reference; the server's list the other, until the response goes.
    auto* owned = new std::shared_ptr<Stream>(stream);
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlockBytes,
                                                               &ReadStream, owned, &FreeStream);
    if (response == nullptr) {
      FreeStream(owned);
      return MHD_NO;
    }
    AddCommonHeaders(response);
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    // A reverse proxy must pass events on as they come rather than gather them.
    MHD_add_response_header(response, "X-Accel-Buffering", "no");
    const MHD_Result queued = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return queued;
  }

  static ssize_t ReadStream(void* cls, std::uint64_t /*pos*/, char* buffer, std::size_t max) {
    Stream& stream = **static_cast<std::shared_ptr<Stream>*>(cls);
    if (stream.sent >= stream.pending.size()) {
      StationWebServer& server = *stream.server;
      stream.pending.clear();
      stream.sent = 0;
      // Decided under the stream's lock: a new snapshot, a heartbeat and Stop are each published
      // before the streams are resumed, and resuming takes this lock, so that either this sees
      // them or the resume comes after the suspend.
      const std::lock_guard lock(stream.mutex);
      if (server.m_stopping.load()) return MHD_CONTENT_READER_END_OF_STREAM;
      const std::shared_ptr<const StationSnapshot> snapshot = server.m_keeper.Current();
      const std::uint64_t beats = server.m_beats.load();
      // A reader more than one state event behind has stopped reading (or cannot keep up): end its
      // stream rather than queue more. Its page reconnects and starts from the whole state again.
      int unsent = 0;
      if (stream.fd >= 0 && ioctl(stream.fd, SIOCOUTQNSD, &unsent) == 0 &&
          static_cast<std::size_t>(unsent) > snapshot->stateJson->size())
        return MHD_CONTENT_READER_END_WITH_ERROR;
      if (snapshot->version != stream.version) {
        stream.version = snapshot->version;
        stream.beats = beats;
        stream.pending = "event: state\ndata: " + *snapshot->stateJson + "\n\n";
      } else if (beats != stream.beats) {
        stream.beats = beats;
        stream.pending = "event: ping\ndata: {}\n\n";
      } else {
        stream.suspended = true;
        MHD_suspend_connection(stream.connection);
        return 0;
      }
    }
    const std::size_t count = std::min(max, stream.pending.size() - stream.sent);
    stream.pending.copy(buffer, count, stream.sent);  // a piece of the stream, not a C string
    stream.sent += count;
    return static_cast<ssize_t>(count);
  }

  static void FreeStream(void* cls) {
    auto* owned = static_cast<std::shared_ptr<Stream>*>(cls);
    {
      StationWebServer& server = *(*owned)->server;
      const std::lock_guard lock(server.m_streamsMutex);
      auto& streams = server.m_streams;
      streams.erase(std::remove(streams.begin(), streams.end(), *owned), streams.end());
    }
    delete owned;
  }

  static void ConnectionChange(void* cls, MHD_Connection* connection, void** socketContext,
                               MHD_ConnectionNotificationCode code) {
    auto& server = *static_cast<StationWebServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* state = new StationWebServer::Connection;
      if (const MHD_ConnectionInfo* info =
              MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        state->fd = info->connect_fd;
      state->since = std::chrono::steady_clock::now();
      *socketContext = state;
      const std::lock_guard lock(server.m_connectionsMutex);
      server.m_connections.insert(state);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* state = static_cast<StationWebServer::Connection*>(*socketContext);
      {
        const std::lock_guard lock(server.m_connectionsMutex);
        server.m_connections.erase(state);
      }
      delete state;
      *socketContext = nullptr;
    }
  }

  // A request was answered (or ended): the next one's headers are awaited from now.
  static void RequestDone(void* cls, MHD_Connection* connection, void** /*requestContext*/,
                          MHD_RequestTerminationCode /*code*/) {
    if (StationWebServer::Connection* state = ConnectionOf(connection)) {
      auto& server = *static_cast<StationWebServer*>(cls);
      const std::lock_guard lock(server.m_connectionsMutex);
      state->awaitingHeaders = true;
      state->since = std::chrono::steady_clock::now();
    }
  }
};

StationWebServer::StationWebServer(std::string bindAddress, std::uint16_t port, WebSource source,
                                   const WebLimits& limits)
    : m_address(bindAddress.empty() ? "127.0.0.1" : std::move(bindAddress)),
      m_port(port),
      m_limits(limits),
      m_recordPath(source.recordPath),
      m_keeper(std::move(source), limits.pollInterval) {}

StationWebServer::~StationWebServer() { Stop(); }

bool StationWebServer::Start(std::string& error) {
  if (m_daemon != nullptr) return true;
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (inet_pton(AF_INET, m_address.c_str(), &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(m_port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, m_address.c_str(), &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr) ==
             1) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(m_port);
    family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    error = "not an IP address: " + m_address;
    return false;
  }

  // The socket is ours to bind, so that a failure says why (the library would only fail).
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("cannot open a socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const std::string where =
      (family == AF_INET6 ? "[" + m_address + "]" : m_address) + ":" + std::to_string(m_port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, kListenBacklog) != 0) {
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  m_boundPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  m_processStart = ProcessStartSeconds();
  m_stopping.store(false);
  m_lastBeat = std::chrono::steady_clock::now();
  m_keeper.Start([this](bool changed) { Polled(changed); });

  const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME |
                         (family == AF_INET6 ? static_cast<unsigned>(MHD_USE_IPv6) : 0U);
  m_daemon = MHD_start_daemon(
      flags, m_boundPort, nullptr, nullptr, &Handlers::Request, this, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_LIMIT, m_limits.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      m_limits.maxConnectionsPerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT, m_limits.requestMemoryBytes,
      MHD_OPTION_CONNECTION_TIMEOUT, m_limits.idleTimeoutSeconds, MHD_OPTION_NOTIFY_CONNECTION,
      &Handlers::ConnectionChange, this, MHD_OPTION_NOTIFY_COMPLETED, &Handlers::RequestDone, this,
      MHD_OPTION_END);
  if (m_daemon == nullptr) {
    error = "the HTTP server did not start on " + where;
    close(fd);
    m_keeper.Stop();
    m_boundPort = 0;
    return false;
  }
  return true;
}

void StationWebServer::Stop() {
  if (m_daemon == nullptr) return;
  m_stopping.store(true);
  // Suspended streams must be resumed before the daemon stops (the library's rule): each then
  // sees m_stopping and ends. Streams that started meanwhile are caught by the next round.
  const auto deadline = std::chrono::steady_clock::now() + kStreamsEndWait;
  for (;;) {
    ResumeStreams();
    bool anySuspended = false;
    {
      std::vector<std::shared_ptr<Stream>> streams;
      {
        const std::lock_guard lock(m_streamsMutex);
        streams = m_streams;
      }
      for (const auto& stream : streams) {
        const std::lock_guard lock(stream->mutex);
        anySuspended = anySuspended || stream->suspended;
      }
    }
    if (!anySuspended || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_keeper.Stop();
  MHD_stop_daemon(m_daemon);
  m_daemon = nullptr;
  m_boundPort = 0;
}

std::size_t StationWebServer::EventStreams() const {
  const std::lock_guard lock(m_streamsMutex);
  return m_streams.size();
}

std::size_t StationWebServer::Connections() const {
  if (m_daemon == nullptr) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
  return info == nullptr ? 0 : info->num_connections;
}

void StationWebServer::Polled(bool changed) {
  LowerThisThreadsPriority();
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastBeat >= m_limits.heartbeat) {
    m_lastBeat = now;
    m_beats.fetch_add(1);
    changed = true;
  }
  if (changed) ResumeStreams();
  CloseOverdueHeaders();
}

void StationWebServer::CloseOverdueHeaders() {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(m_connectionsMutex);
  for (Connection* connection : m_connections) {
    if (!connection->awaitingHeaders || connection->shut || connection->fd < 0 ||
        now - connection->since < m_limits.headerDeadline)
      continue;
    // The library sees the end of its input and closes the connection on its own thread.
    shutdown(connection->fd, SHUT_RDWR);
    connection->shut = true;
  }
}

void StationWebServer::ResumeStreams() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    const std::lock_guard lock(m_streamsMutex);
    streams = m_streams;
  }
  for (const auto& stream : streams) {
    const std::lock_guard lock(stream->mutex);
    if (!stream->suspended) continue;
    stream->suspended = false;
    MHD_resume_connection(stream->connection);
  }
}

}  // namespace torv
