// Relay URLs: which relay server a URL names, and how to reach it. Part of
// the overlay's public surface (the bridge normalises its relay list with
// it and may open relay connections through a dialer of its own).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace quorvels::overlay {

// Where a relay listens, as its URL says.
struct RelayTarget {
  bool tls = true;
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  uint16_t port = 443;
  // The Host header: the URL's host and, when not the default, port.
  std::string authority;
};

// Reads a relay URL ("https://relay.example.net/", "http://127.0.0.1:3340/")
// with the URL parser: scheme http or https, a host, an optional port other
// than 0; the path is not used. User names, passwords and other schemes are
// refused.
Result<RelayTarget> parse_relay_target(std::string_view url);

// The normal form of a relay URL: its origin with the path "/", or nothing
// when it is not a usable relay URL. The relay protocol's path is fixed, so
// URLs that differ only after the origin name the same relay.
std::optional<std::string> normalise_relay_url(std::string_view url);

// Opens the TCP connection that will carry a relay link: directly, or
// through an HTTP CONNECT proxy (http_proxy_dialer.hpp). Runs on the calling
// coroutine's executor.
using RelayDialer = std::function<awaitable<Result<boost::asio::ip::tcp::socket>>(const RelayTarget&)>;

}  // namespace quorvels::overlay
