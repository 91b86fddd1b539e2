// The overlay endpoint: this program's one presence on the overlay.
//
// An endpoint is started from a 32-byte Ed25519 secret key; its public key is
// its endpoint id. It owns one UDP socket per address family, shared by
// every connection. It dials other endpoints by endpoint address and ALPN,
// and its router hands every incoming connection that negotiated a
// registered ALPN, fully established and authenticated, to that ALPN's
// handler; other ALPNs are refused during the handshake.
//
// An endpoint runs on one thread: the one that runs its executor's
// io_context (the bridge runs its whole runtime on one). Every member here,
// and every handle it gives out, is called from a task on that thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "overlay/connection.hpp"
#include "overlay/options.hpp"
#include "platform/error.hpp"

namespace quorvels::overlay {

// The endpoint's state, which Endpoint shares with its tasks and
// connections (overlay/endpoint_core.hpp, internal to the overlay).
class EndpointCore;

// Serves one incoming connection; runs as a task of its own on the
// endpoint's executor.
using ConnectionHandler = std::function<asio::awaitable<void>(std::shared_ptr<Connection>)>;

class Endpoint {
 public:
  // Closes every connection (code 0) and the sockets.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // This endpoint's id: the public key of its secret key.
  const EndpointId& id() const;
  // The id and where this endpoint can be reached now: its home relay's URL
  // (once chosen), every local interface address (IPv4 and IPv6) with the
  // bound port, and the public addresses the home relay reported.
  EndpointAddr addr() const;
  // The home relay's URL, once one was chosen (the listed relay with the
  // lowest measured latency; see EndpointOptions::relays).
  std::optional<std::string> home_relay() const;
  // The clock the endpoint keeps its time on (EndpointOptions::clock), for
  // the time limits of the protocols above it.
  const Clock& clock() const;
  // Why a relay of the list turned this endpoint's login away, with the
  // reason the relay gave ("the relay <url> refused this endpoint", over the
  // relay's words; of kind ErrorKind::refused); nothing when no relay whose
  // link is down now refused it. For reports when wait_online takes long.
  std::optional<Error> relay_refusal() const;
  // Why each relay of the list whose link is down failed last, as (relay
  // URL, the error with its causes on one line), in list order. For reports
  // when wait_online takes long.
  std::vector<std::pair<std::string, std::string>> relay_errors() const;
  // Public UDP addresses of this endpoint's sockets, as the home relay's
  // STUN port saw them.
  std::vector<SocketAddr> reflexive_addrs() const;
  // The bound UDP socket addresses (for tests and logs).
  std::vector<SocketAddr> bound_addrs() const;
  // Completes once the link to the home relay is up, so that peers can
  // reach this endpoint through it; at once when the endpoint has no relay
  // list (EndpointOptions::relays empty). Fails with relay_refusal() once
  // every relay of the list refused the login. Does not time out: bound it.
  asio::awaitable<Status> wait_online();

  // Registers `handler` for connections that negotiate `alpn` and starts
  // accepting them. Each such connection runs `handler` in a task of its own.
  void serve(std::string alpn, ConnectionHandler handler);
  // Stops accepting: later connections are refused, the connections handed
  // to handlers are closed with code 0 and reason "router shut down".
  // Completes once that is done.
  asio::awaitable<void> shutdown_router();

  // Connects to `addr` speaking `alpn`. Succeeds only once the peer proved
  // the key of addr.id and accepted the ALPN; fails with why otherwise.
  asio::awaitable<Result<std::shared_ptr<Connection>>> dial(EndpointAddr addr, std::string alpn);

  // Closes every connection with code 0 and reason "endpoint closed" and
  // releases the sockets; completes once the close packets are out.
  asio::awaitable<void> close();

  // The path that packets to `peer` take now: a direct UDP address, or a
  // relay path address (is_relay_path); nothing for a peer without
  // connections so far or before the first handshake settled.
  asio::awaitable<std::optional<SocketAddr>> current_path(EndpointId peer);
  // Binds the sockets again and discovers every path anew, as after a
  // change of network; `new_ports` takes new ports (as a NAT that moved us
  // would). Connections go on.
  void network_changed(bool new_ports = false);

  // Test hook: make every socket send one packet per call.
  void disable_gso();

 private:
  friend asio::awaitable<Result<std::shared_ptr<Endpoint>>> start_endpoint(asio::any_io_executor,
                                                                          const std::array<uint8_t, 32>&,
                                                                          EndpointOptions);
  explicit Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<EndpointCore> core_;
};

// Starts an endpoint on `executor` (normally the runtime's io_context): binds
// its sockets and begins serving. Failures carry the context "failed to
// start the quorvels overlay endpoint".
asio::awaitable<Result<std::shared_ptr<Endpoint>>> start_endpoint(asio::any_io_executor executor,
                                                                  const std::array<uint8_t, 32>& secret_key,
                                                                  EndpointOptions options = {});

}  // namespace quorvels::overlay
