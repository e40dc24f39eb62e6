// The station's web server: a live page, a JSON API and Prometheus metrics, read-only. It runs on
// GNU libmicrohttpd's event loop (one thread for every connection, with hard limits on
// connections, request sizes and idle time) beside a thread of its own that copies the station's
// state a few times a second (SnapshotKeeper). Neither ever waits on a slot: a slow or hostile
// client costs the server's threads, never a slot's.
//
//   GET /                 the page (its files are built into the program)
//   GET /api/v1/slots     {"slots":[...]}: every slot as the page shows it
//   GET /api/v1/summary   counts, states, devices per hour, whether updates are taken
//   GET /api/v1/recent   the units done last and the first-pass yield, from the record log
//   GET /api/v1/history?serial=S   one serial's records in the record log, newest first
//   GET /api/v1/events    Server-Sent Events: "state" with the page's whole state at once and on
//                         every change, "ping" every few seconds so that a page can tell it lost us
//   GET /metrics          Prometheus' text format
//
// GET and HEAD only (405 otherwise). Requests must name the server in their Host (421
// otherwise): a loopback name, the listen address or a name allowed by AllowHosts, with the
// server's port, so that a page elsewhere cannot read the station by pointing a name of its own at
// it. Malformed headers that front-ends read differently (a second Host or Content-Length,
// whitespace before a colon, control bytes) get 400. Errors under /api/ come as {"error":"..."};
// every JSON answer carries "takenAt", the UTC time its data was taken.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/station/web/station_snapshot.h"
#include "app/station/web/web_source.h"

struct MHD_Daemon;

namespace torv {

struct WebLimits {
  unsigned maxConnections = 400;  // at once, event streams included
  unsigned maxConnectionsPerAddress = 32;
  unsigned maxEventStreams = 256;  // more get 503 and their page tries again later
  // Per connection: the request line and headers must fit.
  std::size_t requestMemoryBytes = std::size_t{32} * 1024;
  std::size_t maxPathBytes = 1024;   // longer paths get 414
  unsigned idleTimeoutSeconds = 10;  // no traffic for this long closes a connection (idle
                                     // keep-alive, a stream whose reader stopped reading)
  // A request's line and headers must be in whole within this long of the connection opening (or of
  // the answer before): a client that trickles them a byte at a time holds its slot no longer.
  std::chrono::milliseconds headerDeadline{5000};
  // An event stream's kernel send buffer (the kernel doubles it). A stream whose reader has fallen
  // more than one state event behind is closed; its page reconnects and gets the whole state.
  int streamSendBufferBytes = 8 * 1024;
  unsigned maxRequestsPerConnection = 100;  // then the answer says "Connection: close"
  std::chrono::milliseconds pollInterval{100};
  std::chrono::milliseconds heartbeat{5000};
};

class StationWebServer {
 public:
  // `bindAddress`: an IPv4 or IPv6 literal; empty for 127.0.0.1. Port 0 takes a free port.
  StationWebServer(std::string bindAddress, std::uint16_t port, WebSource source,
                   const WebLimits& limits = {});
  // Stops when still running.
  ~StationWebServer();
  StationWebServer(const StationWebServer&) = delete;
  StationWebServer& operator=(const StationWebServer&) = delete;

  // Names besides the loopback ones and the listen address that requests may give in Host, lower
  // case (ParseListenHostName). Before Start.
  void AllowHosts(std::vector<std::string> names) { m_allowedHosts = std::move(names); }
  // Binds and starts serving. False with a one-line reason (address in use, not an address, ...).
  bool Start(std::string& error);
  // Ends every stream and connection; returns when the server's threads have ended.
  void Stop();
  // The port bound (the one picked, for port 0); 0 before Start.
  std::uint16_t Port() const { return m_boundPort; }
  const std::string& Address() const { return m_address; }
  std::size_t EventStreams() const;
  // Connections open now, event streams included.
  std::size_t Connections() const;

  // For the request handlers in the implementation; not for callers.
  struct Stream;
  struct Connection;
  struct Handlers;

 private:
  void Polled(bool changed);
  void ResumeStreams();
  // Shuts the sockets of connections whose request headers are overdue; MHD then closes them.
  void CloseOverdueHeaders();

  const std::string m_address;
  const std::uint16_t m_port;
  const WebLimits m_limits;
  std::vector<std::string> m_allowedHosts;
  const std::string m_recordPath;
  std::uint16_t m_boundPort = 0;
  double m_processStart = 0;
  std::chrono::steady_clock::time_point m_lastBeat;

  SnapshotKeeper m_keeper;
  std::atomic<bool> m_stopping{false};
  std::atomic<std::uint64_t> m_beats{0};  // heartbeats due so far

  mutable std::mutex m_streamsMutex;  // guards m_streams; never held while calling the HTTP library
  std::vector<std::shared_ptr<Stream>> m_streams;

  // Guards m_connections and what the handlers and CloseOverdueHeaders share of each. The library
  // reports a connection closed before it closes its socket, and the entry goes under this lock
  // then, so a socket shut here is never one reused meanwhile.
  std::mutex m_connectionsMutex;
  std::unordered_set<Connection*> m_connections;

  MHD_Daemon* m_daemon = nullptr;
};

}  // namespace torv
