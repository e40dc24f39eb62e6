/*
 * Decides where the web server may bind and which Host headers it accepts, from text alone and
 * without any name lookup. ParseListenAddress and ParseListenHostName check settings once;
 * IsAllowedHost judges a request's Host against what they produced. Both sides share the helpers
 * in the unnamed namespace, so a port or a literal is read by the same rules in a setting and in a
 * header. The two parsers write their result only on success and otherwise leave a reason in
 * `error`.
 */
#include "app/station/web/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace torv {
namespace {

// from_chars takes no sign or leading space for an unsigned value, and the end check refuses
// trailing text, so "+80", " 80" and "80x" all fail while "00080" is 80. Five characters at most
// keep the value far from overflow. `port` is untouched on failure.
bool ParsePort(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool IsIpv4(const std::string& text) {
  in_addr ignored{};
  return inet_pton(AF_INET, text.c_str(), &ignored) == 1;
}

bool IsIpv6(const std::string& text) {
  in6_addr ignored{};
  return inet_pton(AF_INET6, text.c_str(), &ignored) == 1;
}

// The sizes are compared first because std::equal would otherwise read past the end of a shorter
// `b`. Only ASCII letters are folded, whatever the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "name:port", "[v6]:port", "name", "[v6]": the name and, when one is given, the port's text.
void SplitHost(std::string_view host, std::string_view& name, std::string_view& portText, bool& portGiven) {
  name = host;
  portText = {};
  portGiven = false;
  // A colon starts a port only when it stands after the last bracket. In "[::1]:8080" the bracket
  // is at 4 and the colon at 5, so the port is "8080"; in "[::1]" the last colon is at 2, so it
  // belongs to the address. "localhost:" counts as a given port with empty text, which ParsePort
  // refuses.
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
    portGiven = true;
  }
}

bool IsDnsName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  // Length of the label so far, reset at each dot. Zero at a dot means an empty label ("a..b",
  // ".a"), and testing it first keeps text[i - 1] from reading before the start. A hyphen is
  // refused at either end of a label, and a trailing dot fails the last check.
  std::size_t label = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (label == 0 || text[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && label > 0)) return false;
    if (++label > 63) return false;
  }
  return label > 0 && text.back() != '-';
}

// A Host's name as an address literal ("10.0.0.5", "[fe80::1]"), for comparing with the bound one.
bool HostLiteral(std::string_view name, std::string& address) {
  // Brackets decide the family: an IPv6 address without them is no literal here. `address` is
  // filled even when the answer is false, so it means something only after true.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    address = std::string(name.substr(1, name.size() - 2));
    return IsIpv6(address);
  }
  address = std::string(name);
  return IsIpv4(address);
}

bool SameAddress(const std::string& a, const std::string& b) {
  // IPv6 has many spellings of one address, so the bytes are compared: "::1" equals
  // "0:0:0:0:0:0:0:1". An IPv4 address never equals an IPv6 one, not even its mapped form.
  in6_addr x{};
  in6_addr y{};
  if (inet_pton(AF_INET6, a.c_str(), &x) == 1 && inet_pton(AF_INET6, b.c_str(), &y) == 1)
    return std::memcmp(&x, &y, sizeof x) == 0;
  return IsIpv4(a) && a == b;
}

}  // namespace

bool ParseListenAddress(std::string_view text, ListenAddress& out, std::string& error) {
  if (text.size() > 64) {
    error = "listen address too long";
    return false;
  }
  ListenAddress parsed;
  std::string_view portText = text;
  // Splitting at the last colon leaves an IPv6 address whole: "[::1]:8080" gives "[::1]" and
  // "8080". A plain "8080" has no colon and keeps the default address. An unbracketed "::1" gives
  // the host ":", which leads to the message about brackets.
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      const std::string inner(host.substr(1, host.size() - 2));
      if (!IsIpv6(inner)) {
        error = "not an IPv6 address: " + inner;
        return false;
      }
      parsed.address = inner;
    } else if (EqualsNoCase(host, "localhost")) {
      parsed.address = "127.0.0.1";
    } else if (IsIpv4(std::string(host))) {
      parsed.address = std::string(host);
    } else if (host.find(':') != std::string_view::npos) {
      error = "an IPv6 address goes in brackets: [" + std::string(host) + "]:PORT";
      return false;
    } else {
      error = "not an IP address: \"" + std::string(host) + "\" (names are not looked up)";
      return false;
    }
  }
  if (!ParsePort(portText, parsed.port)) {
    error = "not a port (1 to 65535): \"" + std::string(portText) + "\"";
    return false;
  }
  out = parsed;
  return true;
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsLoopbackHost(std::string_view host, std::uint16_t port) {
  std::string_view name;
  std::string_view portText;
  bool portGiven = false;
  SplitHost(host, name, portText, portGiven);
  // SplitHost leaves the brackets on the name, hence "[::1]" and not "::1".
  if (!EqualsNoCase(name, "localhost") && name != "127.0.0.1" && name != "[::1]") return false;
  if (!portGiven) return port == 80;
  std::uint16_t given = 0;
  return ParsePort(portText, given) && given == port;
}

}  // namespace torv

namespace torv {

bool ParseListenHostName(std::string_view text, std::string& name, std::string& error) {
  // The cut bounds the copy without letting a long name through: 300 bytes are still over the 253
  // that IsDnsName accepts.
  std::string lower(text.substr(0, std::min<std::size_t>(text.size(), 300)));
  std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
  std::string literal;
  if (!HostLiteral(lower, literal) && !IsDnsName(lower)) {
    error = text.find(':') != std::string_view::npos && text.find('[') == std::string_view::npos
                ? "a host name without a port, or an IPv6 address in brackets"
                : "not a host name (letters, digits, '-' and '.') or an IP address";
    return false;
  }
  name = std::move(lower);
  return true;
}

bool IsAllowedHost(std::string_view host, std::uint16_t port, const std::string& listenAddress,
                   const std::vector<std::string>& allowed) {
  if (IsLoopbackHost(host, port)) return true;
  std::string_view name;
  std::string_view portText;
  bool portGiven = false;
  SplitHost(host, name, portText, portGiven);
  std::uint16_t given = 0;
  // The conditional covers the whole test: with a port given, it must parse and equal `port`;
  // without one, `port` must be 80. So "station" is refused on 8080 and "station:8080" goes on to
  // the name checks.
  if (portGiven ? !ParsePort(portText, given) || given != port : port != 80) return false;
  std::string address;
  if (HostLiteral(name, address)) {
    if (SameAddress(address, listenAddress)) return true;
    // SameAddress catches other spellings of the IPv6 wildcard, such as "0::0".
    if (listenAddress == "0.0.0.0" || SameAddress("::", listenAddress)) return true;
  }
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
  return std::find(allowed.begin(), allowed.end(), lower) != allowed.end();
}

}  // namespace torv
