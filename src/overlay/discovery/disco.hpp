// Path discovery: finding and keeping a direct UDP path to each peer the
// endpoint has connections with, and falling back to the relay path when the
// direct one stops answering, without QUIC noticing.
//
//   dialler                          relay                        acceptor
//     | QUIC first flight: every candidate and the peer's relay -->|
//     |<------------------- handshake (on whichever path) -------->|
//     |                                        hand-over: round starts
//     |<-- call-me-maybe (acceptor's candidates) -- relay ---------|
//     |    ping every candidate  - - - - - - - - - - - - - - - - ->|
//     | dial's handshake done: round starts                        |
//     |--- call-me-maybe (dialler's candidates) -- relay --------->|
//     |<- - - - - - - - - - - - - - - -  ping every candidate -----|
//     |<========= pong (tx, observed) both ways =================>|
//     | path of the peer: the trusted direct address with the      |
//     | lowest latency; heartbeats every few seconds keep it;      |
//     | no answer: back to the relay path, probing goes on         |
//
// A peer is known once a connection with it was dialled or accepted (its id
// authenticated by QUIC); discovery packets from anyone else, and packets
// that do not open under the key shared with their claimed sender, are
// dropped without an answer. The policy per peer is PeerPathState
// (disco_peer.hpp); the wire format is disco_message.hpp. Every connection
// with a peer follows the peer's PeerRoute, so they all move together; each
// move is logged at debug level with the path, the reason and the latency.
//
// Relays: when the relay of a peer's relay path is lost (our link to it went
// down, or it says the peer is not there), the peer is pinged through every
// other relay we have a link up to, and the first relay path that answers
// carries its connections from then on. Both ends do this, so a connection
// whose relay went away moves to another relay both of them use.
//
// Network changes: the interface addresses are compared every
// PathTimings::network_poll, and a socket that fails to receive is noticed
// at once; either way the sockets are bound again, the home relay's STUN
// port is asked again, trust in every direct path is dropped (traffic goes
// to the relay paths) and every peer gets a new round with the new
// candidates. Connections go on: they are routed by connection id.
//
// Strand-confined.
#pragma once

#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "overlay/discovery/disco_message.hpp"
#include "overlay/discovery/disco_peer.hpp"
#include "overlay/discovery/path_timings.hpp"
#include "overlay/net/path.hpp"

namespace quorvels::overlay {

class RelayPaths;

class Discovery : public std::enable_shared_from_this<Discovery> {
 public:
  // Told the endpoint's interface addresses whenever they change.
  using PublishAddrs = std::function<void(const std::vector<SocketAddr>&)>;

  Discovery(Strand strand, std::shared_ptr<PathLayer> paths, std::shared_ptr<RelayPaths> relays,
            const std::array<uint8_t, 32>& secret_seed, const EndpointId& self, const PathTimings& timings,
            std::vector<SocketAddr> local_addrs, PublishAddrs publish, Clock clock = {});

  // Takes discovery packets and socket failures from the path layer and
  // starts the timer.
  void start();
  // Stops everything; routes keep their last choice.
  void close();

  // A dial to `peer` with these direct candidates and relay path: the route
  // its connection follows once its handshake is authenticated.
  std::shared_ptr<PeerRoute> on_dial(const EndpointId& peer, const std::vector<SocketAddr>& direct,
                                     const std::optional<SocketAddr>& relay_path);
  // A dialled connection to `peer` completed its handshake (the peer knows
  // us now): a probing round starts.
  void on_established(const EndpointId& peer);
  // An accepted connection from `peer` finished its handshake, the last
  // packet from `from`: the route it should follow. A round starts.
  std::shared_ptr<PeerRoute> on_accepted(const EndpointId& peer, const std::optional<SocketAddr>& from);
  // A packet from `peer` came through a relay, so `relay_path` reaches it.
  void on_relay_source(const EndpointId& peer, const SocketAddr& relay_path);
  // The link to `relay_url` came up or went down; with `peer`, that relay
  // says the peer has no link there. Peers whose relay path goes through a
  // lost relay are looked for through the other relays whose links are up.
  void on_relay_link(const std::string& relay_url, bool up, const std::optional<EndpointId>& peer);
  // A discovery packet: from a socket (`relayed_by` empty) or through a
  // relay that vouches for `relayed_by`.
  void on_packet(const SocketAddr& from, const std::optional<EndpointId>& relayed_by,
                 std::span<const uint8_t> packet);
  // Rebinds the sockets and discovers every path again (`why` is logged).
  // `keep_ports` false takes new ports (tests: a NAT that moved us).
  void on_network_change(const std::string& why, bool keep_ports = true);

  // The path `peer`'s packets take now: a direct address or a relay path
  // address; nothing when the peer is unknown or has no choice yet.
  std::optional<SocketAddr> chosen_path(const EndpointId& peer) const;

 private:
  struct Peer {
    explicit Peer(const PathTimings& t) : state(t) {}
    EndpointId id;
    // Nothing when the id is no usable key: such peers never talk.
    std::optional<DiscoKey> key;
    PeerPathState state;
    std::shared_ptr<PeerRoute> route;
    uint64_t last_call_me_maybe_sent = 0;
    bool sent_call_me_maybe = false;
    uint64_t last_call_me_maybe_received = 0;
    bool received_call_me_maybe = false;
    // Incoming packets in the current one-second window.
    uint64_t window_start = 0;
    int window_count = 0;
    uint64_t last_active = 0;
  };
  struct PendingPing {
    EndpointId peer;
    SocketAddr to;
    uint64_t sent = 0;
  };

  // The peer's entry, made when missing (nothing when too many peers are
  // known and none can be forgotten).
  Peer* peer_for(const EndpointId& id);
  Peer* known(const EndpointId& id);
  // True while some connection follows the peer's route.
  static bool active(const Peer& p) { return p.route.use_count() > 1; }
  void send(Peer& p, const SocketAddr& to, const DiscoMessage& message);
  void send_ping(Peer& p, const SocketAddr& to, uint64_t now);
  void send_call_me_maybe(Peer& p, uint64_t now);
  // Our candidates for a call-me-maybe: STUN answers, what pongs told us,
  // interface addresses.
  std::vector<SocketAddr> own_candidates() const;
  // Applies the peer's choice to its route and logs a change.
  void choose(Peer& p, uint64_t now);
  // Moves the peer's route as `change` says, and logs it.
  void apply(Peer& p, const PeerPathState::Change& change);
  void on_handshake(const EndpointId& peer, const SocketAddr& from);
  // A connection to `peer` hears no acknowledgements on its path.
  void on_unanswered(const EndpointId& peer);
  void on_ping(Peer& p, const SocketAddr& from, const DiscoPing& ping, uint64_t now);
  void on_pong(Peer& p, const SocketAddr& from, const DiscoPong& pong, uint64_t now);
  void on_call_me_maybe(Peer& p, const SocketAddr& from, const DiscoCallMeMaybe& cmm, uint64_t now);
  asio::awaitable<void> tick_loop();
  void tick(uint64_t now);
  void poll_network(uint64_t now);

  Strand strand_;
  std::shared_ptr<PathLayer> paths_;
  std::shared_ptr<RelayPaths> relays_;
  DiscoSecret secret_;
  EndpointId self_;
  PathTimings timings_;
  std::vector<SocketAddr> local_addrs_;
  PublishAddrs publish_;
  std::shared_ptr<spdlog::logger> log_;

  std::map<EndpointId, std::unique_ptr<Peer>> peers_;
  std::map<DiscoTxId, PendingPing> pending_;
  // Our own addresses as peers' pongs reported them, newest first.
  std::vector<SocketAddr> learned_;
  // Pings, trust windows, rounds and network polls are timed on clock_.
  Clock clock_;
  ClockTimer timer_;
  uint64_t last_network_poll_ = 0;
  uint64_t last_rebind_ = 0;
  bool rebind_posted_ = false;
  bool closed_ = false;
};

}  // namespace quorvels::overlay
