/*
 * Decides which addresses a connection's packets go to. Until a source is authenticated, every
 * candidate is a destination; from then on it is the shared route's current address, or the first
 * authenticated one while the route has none. A relay path can join a direct route as second
 * destination until the peer is heard on the direct one. PeerRoute is shared, so one move_to()
 * redirects each PeerPath that holds it.
 */
#include "overlay/net/peer_path.hpp"

#include <algorithm>

namespace quorvels::overlay {

void PeerRoute::move_to(const SocketAddr& to) {
  current = to;
  // A copy: a follower may add or drop followers while it is told.
  auto told = followers;
  std::erase_if(followers, [](const auto& f) { return f.expired(); });
  for (const auto& f : told) {
    if (auto r = f.lock()) r->on_path_moved();
  }
}

void PeerRoute::add_follower(std::weak_ptr<PacketReceiver> receiver) {
  std::erase_if(followers, [](const auto& f) { return f.expired(); });
  followers.push_back(std::move(receiver));
}

PeerPath PeerPath::dialled(std::vector<SocketAddr> candidates, std::shared_ptr<PeerRoute> route) {
  PeerPath p;
  p.candidates_ = std::move(candidates);
  p.route_ = std::move(route);
  return p;
}

PeerPath PeerPath::answering(const SocketAddr& from) {
  PeerPath p;
  p.candidates_ = {from};
  return p;
}

bool PeerPath::add_answer_path(const SocketAddr& from) {
  // The address answering() starts with counts towards the limit: of 4 ways, three are left for
  // relay paths.
  if (confirmed_ || !is_relay_path(from) || candidates_.size() >= MAX_ANSWER_PATHS) return false;
  if (std::find(candidates_.begin(), candidates_.end(), from) != candidates_.end()) return false;
  candidates_.push_back(from);
  return true;
}

// The span points into this object or its route, so it must be used before either changes; a later
// call may overwrite both_.
std::span<const SocketAddr> PeerPath::destinations() const {
  if (confirmed_) {
    if (route_ && route_->current) {
      if (also_ && *also_ != *route_->current) {
        both_ = {*route_->current, *also_};
        return both_;
      }
      return {&*route_->current, 1};
    }
    return {&*confirmed_, 1};
  }
  return candidates_;
}

bool PeerPath::also_answer(const SocketAddr& from) {
  if (!confirmed_ || !route_ || !route_->current || is_relay_path(*route_->current) || !is_relay_path(from)) {
    return false;
  }
  if (also_ == from) return false;
  also_ = from;
  return true;
}

void PeerPath::heard_from(const SocketAddr& from) {
  if (also_ && route_ && route_->current && from == *route_->current) also_.reset();
}

void PeerPath::on_authenticated(const SocketAddr& from) {
  // The first answer settles the path. Later changes of address are path
  // discovery's: it can tell a moved peer from a replayed packet.
  if (confirmed_) return;
  // Set before the callback runs, so destinations() has already narrowed if the handler leads back
  // here.
  confirmed_ = from;
  if (route_ && route_->on_authenticated) route_->on_authenticated(from);
}

}  // namespace quorvels::overlay
