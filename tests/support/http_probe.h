// A raw HTTP/1.1 client for tests of the station's web server: plain sockets, so that a test can
// send what no well-behaved client would (slow headers, junk, oversized requests) and see exactly
// what comes back.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace torv::test {

// Connected to 127.0.0.1:port, from `from` (any address of 127.0.0.0/8) when given; -1 on failure.
inline int ConnectLoopback(std::uint16_t port, const char* from = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads what arrives until the peer closes, `enough` holds for what came, or `wall` passes.
// `closed` tells whether the peer closed.
template <typename Enough>
std::string ReadUntil(int fd, Enough enough, std::chrono::milliseconds wall, bool* closed = nullptr) {
  std::string data;
  if (closed != nullptr) *closed = false;
  const auto deadline = std::chrono::steady_clock::now() + wall;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16384];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(got));
    if (enough(data)) break;
  }
  return data;
}

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;  // the server closed the connection after it
};

// Splits a whole answer with a Content-Length body; status 0 when it is not one.
inline HttpAnswer ParseAnswer(const std::string& raw) {
  HttpAnswer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return answer;
  answer.status = std::atoi(raw.c_str() + 9);
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const std::size_t next = raw.find("\r\n", line);
    const std::string header = raw.substr(line, next - line);
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      std::size_t value = colon + 1;
      while (value < header.size() && header[value] == ' ') ++value;
      answer.headers[name] = header.substr(value);
    }
    line = next + 2;
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

// True once `data` holds one whole answer (headers and a Content-Length body).
inline bool WholeAnswer(const std::string& data) {
  const HttpAnswer answer = ParseAnswer(data);
  if (answer.status == 0) return false;
  const auto length = answer.headers.find("content-length");
  return length != answer.headers.end() && answer.body.size() >= std::stoul(length->second);
}

inline std::string HostFor(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One request on a new connection; the answer, and (with `watchClose`) whether the server closed
// the connection after it.
inline HttpAnswer Exchange(std::uint16_t port, const std::string& request, bool watchClose = false,
                           std::chrono::milliseconds wall = std::chrono::seconds(10)) {
  HttpAnswer answer;
  const int fd = ConnectLoopback(port);
  if (fd < 0 || !SendAll(fd, request)) {
    if (fd >= 0) close(fd);
    return answer;
  }
  bool closed = false;
  // An answer to HEAD names the length of a body it does not carry.
  const bool head = request.rfind("HEAD ", 0) == 0;
  std::string raw = ReadUntil(
      fd,
      [head](const std::string& data) {
        return head ? data.find("\r\n\r\n") != std::string::npos : WholeAnswer(data);
      },
      wall, &closed);
  if (!closed && watchClose) {
    // Whether the server closes after the answer shows within a moment.
    ReadUntil(
        fd, [](const std::string&) { return true; }, std::chrono::milliseconds(300), &closed);
  }
  close(fd);
  answer = ParseAnswer(raw);
  answer.closed = closed;
  return answer;
}

inline HttpAnswer Get(std::uint16_t port, const std::string& path, const std::string& host = "") {
  return Exchange(port,
                  "GET " + path + " HTTP/1.1\r\nHost: " + (host.empty() ? HostFor(port) : host) + "\r\n\r\n");
}

}  // namespace torv::test
