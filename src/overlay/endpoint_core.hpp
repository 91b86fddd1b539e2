// The shared insides of one overlay endpoint: its identity, sockets,
// connections and protocol router. Strand-confined unless a member says
// otherwise. Owned by the public Endpoint handle and by the work it has
// under way (its own posted tasks, dials); connection cores point back at
// it without owning it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "overlay/base/waiter.hpp"
#include "overlay/endpoint.hpp"
#include "overlay/net/path.hpp"
#include "overlay/options.hpp"
#include "overlay/quic/connection_owner.hpp"
#include "overlay/quic/tls.hpp"

namespace quorvels::overlay {

class Connection;
class ConnectionCore;
class DirectoryClient;
class Discovery;
class RelayPaths;

class EndpointCore : public ConnectionOwner, public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor app_executor, EndpointOptions opts);
  // Ends the connections shut_down did not get to (the runtime stopped
  // first): their cores must not outlive the endpoint they point at.
  ~EndpointCore();

  // --- Fixed after start. ---
  const asio::any_io_executor app;
  const Strand strand;
  const EndpointOptions options;
  std::unique_ptr<TlsIdentity> tls;
  // Keys stateless reset tokens; derived from the secret key so that a
  // restarted endpoint can still reset its old connections.
  std::array<uint8_t, 32> reset_secret{};
  std::shared_ptr<PathLayer> paths;
  // Home relay, links to peers' relays, relay path addresses.
  std::shared_ptr<RelayPaths> relays;
  // Publishes this endpoint's address record; looks peers up when a dial stalls.
  std::shared_ptr<DirectoryClient> directory;
  // Direct paths to peers, network changes.
  std::shared_ptr<Discovery> disco;
  std::shared_ptr<spdlog::logger> log;

  // What its connections see of it; made once tls and paths are set.
  void make_connection_context();

  // --- ConnectionOwner. ---
  const ConnectionContext& context() const override { return *connection_context_; }
  void adopt(std::shared_ptr<ConnectionCore> conn) override { connections.insert(std::move(conn)); }
  // A server connection finished its handshake: hand it to its protocol.
  void on_accepted(const std::shared_ptr<ConnectionCore>& conn) override;
  // A connection core finished; drop the endpoint's share.
  void on_finished(const std::shared_ptr<ConnectionCore>& conn) override { connections.erase(conn); }

  // The interface addresses with the bound ports; they follow network changes.
  std::vector<SocketAddr> local_addrs() const override;
  void set_local_addrs(std::vector<SocketAddr> addrs);

  // Incoming connections still in their handshake, at most. Each holds a
  // TLS session and QUIC state (about 100 KiB) until it completes or its
  // time-out ends it; beyond this many, new Initials are dropped unanswered
  // (a real client sends its Initial again), so that peers which never
  // finish cannot run the endpoint out of memory. Established connections
  // are not affected.
  static constexpr size_t MAX_INCOMING_HANDSHAKES = 256;

  // --- Strand only. ---
  std::unordered_set<std::shared_ptr<ConnectionCore>> connections;
  // True while new Initials are being dropped (logged when it starts).
  bool refusing_handshakes = false;
  std::map<std::string, ConnectionHandler> protocols;
  // Connections handed to handlers; closed when the router shuts down.
  std::vector<std::weak_ptr<ConnectionCore>> served;
  bool closed = false;

  // A datagram for no known connection.
  void on_unrouted(UdpSocket* socket, const SocketAddr& from, std::span<uint8_t> packet,
                   const ngtcp2_version_cid& vc, int decode_rv);
  std::vector<std::string> alpns() const;
  // Closes every connection (code 0, "endpoint closed") and the sockets.
  void shut_down();

 private:
  void send_version_negotiation(UdpSocket* socket, const SocketAddr& from, const ngtcp2_version_cid& vc);
  void send_stateless_reset(UdpSocket* socket, const SocketAddr& from, std::span<uint8_t> packet,
                            const ngtcp2_version_cid& vc);

  std::optional<ConnectionContext> connection_context_;
  std::vector<SocketAddr> local_addrs_;

  // Stateless resets are answers to strangers: a few per second at most.
  uint64_t reset_window_start_ = 0;
  int resets_in_window_ = 0;
};

}  // namespace quorvels::overlay
