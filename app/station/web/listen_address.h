// Where the station's web server listens, and which Host names it answers to. Addresses are
// literals only: a name would need a lookup whose answer someone else controls.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torv {

struct ListenAddress {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal, without brackets
  std::uint16_t port = 0;
};

// "[ADDR:]PORT" as --listen and the settings file take it: PORT alone is the loopback address;
// ADDR is an IPv4 literal, an IPv6 literal in brackets ("[::1]:8080") or "localhost". PORT is 1 to
// 65535. False with a one-line reason.
bool ParseListenAddress(std::string_view text, ListenAddress& out, std::string& error);

// The address is a literal of 127.0.0.0/8, ::1 or an IPv4-mapped loopback address.
bool IsLoopbackAddress(const std::string& address);

// A Host header a browser sends to a server on this machine's loopback at `port`: localhost,
// 127.0.0.1 or [::1], with ":port" (which a browser leaves out for port 80 only). Anything else,
// for a server bound to loopback, is a page of another site whose name now points here (DNS
// rebinding) or a misdirected request.
bool IsLoopbackHost(std::string_view host, std::uint16_t port);

// At most this many names may be allowed beside the ones always allowed.
inline constexpr std::size_t MAX_LISTEN_HOSTS = 16;

// A name the server is reached by (--listen-host): a DNS name (letters, digits, '-' and '.', at
// most 253 bytes), an IPv4 literal or an IPv6 literal in brackets; no port. Lower-cased into
// `name`. False with a one-line reason.
bool ParseListenHostName(std::string_view text, std::string& name, std::string& error);

// The Host header of a request to a server bound to `listenAddress` at `port` names one of: the
// loopback names (IsLoopbackHost), the listen address itself, any IP literal when the server is
// bound to every address (0.0.0.0 or ::; a literal cannot be pointed elsewhere by DNS), or one of
// `allowed` (lower case, from ParseListenHostName). Its port, when given, is `port`; when left
// out, `port` is 80. Anything else is a page of another site whose name now points at the station
// (DNS rebinding) or a misdirected request.
bool IsAllowedHost(std::string_view host, std::uint16_t port, const std::string& listenAddress,
                   const std::vector<std::string>& allowed);

}  // namespace torv
