// Tunables of an overlay endpoint. The defaults are what the bridge uses;
// tests shorten the time-outs and bind to loopback.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "overlay/base/strand.hpp"
#include "overlay/dial/relay_url.hpp"
#include "overlay/discovery/path_timings.hpp"
#include "platform/socket_addr.hpp"
#include "platform/timer_clock.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace quorvels::overlay {

class PacketWriter;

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
  // What QUIC reads the time from and its timers wait on, so that its
  // handshake and idle time-outs, loss recovery and keep-alive all follow
  // it: the steady clock, unless a test steps the time itself.
  Clock clock;
  // Send bursts with UDP_SEGMENT when the kernel supports it (false: test
  // the one-packet-per-call fallback).
  bool gso = true;
  // Test hook: given the writer through which datagrams leave the sockets
  // (packet_writer.hpp) and the strand the endpoint runs on, returns the
  // writer to use instead, usually a decorator around it: a bad network, a
  // cut cable, a NAT. Relay links are not affected. Called once, at start.
  std::function<std::shared_ptr<PacketWriter>(std::shared_ptr<PacketWriter> sockets,
                                              Strand strand)>
      wrap_writer;
  // Path discovery timing.
  PathTimings path_timings;

  // Relay servers (http or https URLs): the endpoint keeps a link to each,
  // publishes its address record to each, and the one with the lowest
  // measured latency is its home relay (relay_paths.hpp). Empty means no
  // home relay at all: the endpoint is reachable only directly, and
  // wait_online completes at once (loopback tests rely on that). Peers'
  // relays are used either way.
  std::vector<std::string> relays;
  // Opens the TCP connection of every relay link, for example through an
  // HTTP proxy (http_proxy_dialer.hpp); direct when empty.
  RelayDialer relay_dialer;
  // Verifies https relays; the operating system's trust store when null.
  std::shared_ptr<boost::asio::ssl::context> relay_tls;
  // Bounds one attempt to reach a relay: TCP, TLS, upgrade and login.
  std::chrono::milliseconds relay_connect_timeout{10000};
  // Pauses between attempts to reach a relay: from the first, doubling up to
  // the second, each with random jitter.
  std::chrono::milliseconds relay_retry_min{500};
  std::chrono::milliseconds relay_retry_max{30000};
  // With two or more relays listed, each link's round trip is measured this
  // often (a relay ping), for the choice of the home relay.
  std::chrono::milliseconds relay_ping_interval{15000};

  // Address directory (directory_client.hpp): a dial that has not connected
  // after this long also asks the relays where the peer is now.
  std::chrono::milliseconds directory_lookup_after{3000};
  // This endpoint's address record is published to its relays again this
  // often (and whenever its address changes).
  std::chrono::milliseconds directory_republish{std::chrono::minutes(5)};
  // The DNS zone where relays publish address records (dns_lookup.hpp): a
  // stalled dial looks the peer up there too, beside the relays. Empty: no
  // DNS lookups.
  std::string dns_zone;
  // DNS servers to ask; the system's resolver configuration when empty.
  std::vector<SocketAddr> dns_servers;
};

}  // namespace quorvels::overlay
