// An IPv4 or IPv6 address with a port, in the standard text forms
// "a.b.c.d:port" and "[v6]:port". No names, no look-ups.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorvels {

struct SocketAddr {
  bool v6 = false;
  // IPv4 uses the first four bytes; the rest stay zero.
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;

  static SocketAddr v4_addr(std::array<uint8_t, 4> a, uint16_t port);
  static SocketAddr v6_addr(std::array<uint8_t, 16> a, uint16_t port);

  // Parses the strict text form; the error names what is wrong.
  static Result<SocketAddr> parse(std::string_view text);

  static SocketAddr from(const boost::asio::ip::address& a, uint16_t port);
  static SocketAddr from(const boost::asio::ip::tcp::endpoint& e) { return from(e.address(), e.port()); }
  static SocketAddr from(const boost::asio::ip::udp::endpoint& e) { return from(e.address(), e.port()); }

  boost::asio::ip::address address() const;
  boost::asio::ip::tcp::endpoint tcp() const { return {address(), port}; }
  boost::asio::ip::udp::endpoint udp() const { return {address(), port}; }

  // "127.0.0.1:8787" or "[::1]:8787".
  std::string to_string() const;

  // IPv4 before IPv6, then address bytes, then port.
  auto operator<=>(const SocketAddr&) const = default;
};

// Gives `addr` back when it is a loopback address (all of 127.0.0.0/8, or
// exactly ::1); otherwise fails with "<name> must be a loopback address".
// The port is not examined.
Result<SocketAddr> require_loopback(const SocketAddr& addr, std::string_view name);

}  // namespace quorvels
