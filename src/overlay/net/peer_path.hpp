// Where a connection's packets go: PeerPath, one per connection, and the
// PeerRoute that path discovery points for every connection with one peer.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "overlay/net/packet_port.hpp"
#include "overlay/net/relay_path.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels::overlay {

// Where path discovery sends one peer's packets now; shared by the PeerPaths
// of every connection with that peer. Strand only.
struct PeerRoute {
  // The chosen destination; nothing until discovery has one.
  std::optional<SocketAddr> current;
  // Told the source of the packet that completed a connection's handshake.
  std::function<void(const SocketAddr& from)> on_authenticated;
  // Told by a connection that doubts the path: its packets on this route go
  // unacknowledged (its loss probes back off), or the peer's come through
  // the relay while ours go direct. Discovery checks the path now.
  std::function<void()> on_unanswered;
  // The connections that follow this route; each is told when it moves.
  std::vector<std::weak_ptr<PacketReceiver>> followers;

  // Points the route at `to` and tells every follower that is still there.
  void move_to(const SocketAddr& to);
  void add_follower(std::weak_ptr<PacketReceiver> receiver);
};

// Where one connection's packets go.
class PeerPath {
 public:
  // A dialled peer: try every candidate until one answers; afterwards follow
  // `route` when given.
  static PeerPath dialled(std::vector<SocketAddr> candidates, std::shared_ptr<PeerRoute> route = nullptr);
  // A peer that reached us: answer where it came from.
  static PeerPath answering(const SocketAddr& from);
  // Ways to the peer that answers go to, at most, until one is confirmed.
  static constexpr size_t MAX_ANSWER_PATHS = 4;
  // A packet of a peer that reached us came from `from`: until an address
  // is confirmed, answers go there too when it is a relay path, which the
  // relay vouches for (a direct source could be forged to multiply what we
  // send). True when it was added.
  bool add_answer_path(const SocketAddr& from);

  // The real destinations of the next packet.
  std::span<const SocketAddr> destinations() const;
  // The source of a packet that passed QUIC's authentication; the first such
  // address becomes the peer's one destination.
  void on_authenticated(const SocketAddr& from);
  // The address that answered, once one did.
  std::optional<SocketAddr> confirmed() const { return confirmed_; }
  // From now on (once a handshake packet was authenticated) packets go where
  // `route` says, when it says anything.
  void follow(std::shared_ptr<PeerRoute> route) { route_ = std::move(route); }
  const std::shared_ptr<PeerRoute>& route() const { return route_; }
  // The peer's packets come through the relay path `from` while ours go
  // direct: the peer may have found the direct path dead before we did, so
  // packets go both ways until the route moves or the peer is heard on the
  // direct path again. True when that is new.
  bool also_answer(const SocketAddr& from);
  // A packet came from `from`: on the direct path in use, the peer is back
  // on it, and packets go one way again.
  void heard_from(const SocketAddr& from);
  // The route moved: one way again.
  void moved() { also_.reset(); }

 private:
  std::vector<SocketAddr> candidates_;
  std::optional<SocketAddr> confirmed_;
  std::shared_ptr<PeerRoute> route_;
  std::optional<SocketAddr> also_;
  // Both destinations while also_ is set.
  mutable std::array<SocketAddr, 2> both_{};
};


}  // namespace quorvels::overlay
