/*
 * Converts socket addresses between text, raw bytes and Asio's address type. Whatever the source,
 * the bytes land in a 16-byte array that starts zeroed, and the v6 flag tells address, to_string
 * and require_loopback how much of it to read.
 */
#include "platform/socket_addr.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace quorvels {

SocketAddr SocketAddr::v4_addr(std::array<uint8_t, 4> a, uint16_t port) {
  SocketAddr s;
  std::copy(a.begin(), a.end(), s.ip.begin());
  s.port = port;
  return s;
}

SocketAddr SocketAddr::v6_addr(std::array<uint8_t, 16> a, uint16_t port) {
  SocketAddr s;
  s.v6 = true;
  s.ip = a;
  s.port = port;
  return s;
}

namespace {

std::optional<uint16_t> parse_port(std::string_view s) {
  // Five digits reach at most 99999, which fits unsigned, so the conversion cannot overflow and
  // the range check below catches 65536 and up. Leading zeros pass: "00080" is 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  const Error invalid("invalid socket address syntax");
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // An unbracketed "::1:80" splits at its last colon into "::1" and "80", and the host is then
    // refused as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return invalid;
  // For IPv4, inet_pton writes four bytes; the other twelve must stay zero because comparison
  // covers the whole array.
  SocketAddr out;
  out.v6 = v6;
  out.port = *port;
  // inet_pton accepts exactly the dotted-quad and RFC 4291 forms, without
  // zone ids and without names.
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), out.ip.data()) != 1) return invalid;
  return out;
}

// An IPv4-mapped IPv6 address stays IPv6. Only the bytes are carried over, so a scope id is lost.
SocketAddr SocketAddr::from(const boost::asio::ip::address& a, uint16_t port) {
  if (a.is_v4()) return v4_addr(a.to_v4().to_bytes(), port);
  return v6_addr(a.to_v6().to_bytes(), port);
}

boost::asio::ip::address SocketAddr::address() const {
  if (v6) return boost::asio::ip::address_v6(ip);
  return boost::asio::ip::address_v4({ip[0], ip[1], ip[2], ip[3]});
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  std::string out;
  if (v6) {
    out = "[";
    out += buf;
    out += "]";
  } else {
    out = buf;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

Result<SocketAddr> require_loopback(const SocketAddr& addr, std::string_view name) {
  bool loopback = false;
  if (!addr.v6) {
    loopback = addr.ip[0] == 127;
  } else {
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    loopback = addr.ip == one;
  }
  if (loopback) return addr;
  return Error(std::string(name) + " must be a loopback address");
}

}  // namespace quorvels
