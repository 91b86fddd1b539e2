// Tunables of an overlay endpoint. The defaults are what the bridge uses;
// tests shorten the time-outs and bind to loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "overlay/relay/client.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels::overlay {

// Test hook: a bad network in front of the endpoint's own sockets, for
// machines where tc netem is not available. Applies to every datagram sent.
struct Impairment {
  // Chance that a datagram is dropped.
  double loss = 0.0;
  // One-way delay added to every datagram.
  std::chrono::milliseconds delay{0};
  // Chance that a datagram takes half the delay, overtaking earlier ones.
  double reorder = 0.0;
  bool active() const { return loss > 0 || delay.count() > 0 || reorder > 0; }
};

struct EndpointOptions {
  // UDP addresses to bind. Empty: the wildcard address of each family
  // (0.0.0.0 and [::]) on `port`; a family that cannot be bound is skipped.
  std::vector<SocketAddr> bind_addrs;
  // Port for the wildcard binds; 0 picks a free one (the same for both
  // families when possible).
  uint16_t port = 0;
  // A connection that hears nothing for this long is closed as timed out.
  // The effective value is the smaller of both sides' settings.
  std::chrono::milliseconds idle_timeout{30000};
  // A quiet connection sends a PING this often, so a healthy idle
  // connection never times out.
  std::chrono::milliseconds keep_alive{10000};
  // A dial that does not complete its handshake within this fails.
  std::chrono::milliseconds handshake_timeout{10000};
  // Send bursts with UDP_SEGMENT when the kernel supports it (false: test
  // the one-packet-per-call fallback).
  bool gso = true;
  // Test hook: see Impairment. Off by default.
  Impairment impair;

  // Relay servers (http or https URLs) that may become the home relay: the
  // one that completes a login first. Empty means no home relay at all: the
  // endpoint is reachable only directly, and wait_online completes at once
  // (loopback tests rely on that). Peers' relays are used either way.
  std::vector<std::string> relays;
  // Opens the TCP connection of every relay link, for example through an
  // HTTP proxy (relay::proxy_dialer); direct when empty.
  relay::RelayDialer relay_dialer;
  // Verifies https relays; the operating system's trust store when null.
  std::shared_ptr<boost::asio::ssl::context> relay_tls;
  // Bounds one attempt to reach a relay: TCP, TLS, upgrade and login.
  std::chrono::milliseconds relay_connect_timeout{10000};
  // Pauses between attempts to reach a relay: from the first, doubling up to
  // the second, each with random jitter.
  std::chrono::milliseconds relay_retry_min{500};
  std::chrono::milliseconds relay_retry_max{30000};
};

}  // namespace quorvels::overlay
