// Packets through the relays: relay path addresses handed out for "peer X
// through relay Y", packets to them sent on the right link, and packets that
// came through a link routed under theirs.
#include "overlay/relaying/relay_paths.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "overlay/base/log.hpp"
#include "platform/log.hpp"
#include "overlay/net/relay_path.hpp"

namespace quorvels::overlay {

namespace {

// Relay path addresses one endpoint hands out, at most; packets from further
// peers through relays are dropped.
constexpr size_t MAX_RELAY_PATHS = 1 << 16;
// Links to other endpoints' relays open at once, at most (besides the
// listed relays).
constexpr size_t MAX_EXTRA_LINKS = 32;

}  // namespace

std::optional<std::string> RelayPaths::relay_of(const SocketAddr& relay_path) const {
  auto index = relay_path_index(relay_path);
  if (!index || *index >= by_index_.size()) return std::nullopt;
  return by_index_[*index].url;
}

std::optional<SocketAddr> RelayPaths::path_through(std::string_view relay_url, const EndpointId& peer) {
  if (closed_) return std::nullopt;
  auto url = normalise_relay_url(relay_url);
  if (!url) return std::nullopt;
  PathKey key{std::move(*url), peer};
  if (auto it = index_.find(key); it != index_.end()) return relay_path_addr(it->second);
  if (by_index_.size() >= MAX_RELAY_PATHS) return std::nullopt;
  auto index = static_cast<uint32_t>(by_index_.size());
  by_index_.push_back(key);
  index_.emplace(std::move(key), index);
  return relay_path_addr(index);
}

RelayLink* RelayPaths::link_for(const std::string& url) {
  if (closed_) return nullptr;
  if (auto it = links_.find(url); it != links_.end()) return it->second.link.get();
  if (links_.size() >= relays_.size() + MAX_EXTRA_LINKS) return nullptr;
  logger(LOG_RELAY)->debug("opening a link to a peer's relay relay={}", url);
  LinkEntry entry;
  entry.link = make_link(url);
  entry.link->start();
  auto* raw = entry.link.get();
  links_.emplace(url, std::move(entry));
  return raw;
}

void RelayPaths::send_relayed(const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) {
  auto index = relay_path_index(to);
  if (!index || *index >= by_index_.size() || segment == 0) return;
  const PathKey& key = by_index_[*index];
  RelayLink* link = link_for(key.url);
  if (!link) return;
  link->send_burst(key.peer, data, len, segment);
}

void RelayPaths::on_packet(RelayLink& link, const EndpointId& src, std::vector<uint8_t>& packet) {
  if (closed_) return;
  if (last_source_.link != &link || last_source_.src != src) {
    // The link's URL is already in normal form: look it up directly.
    PathKey key{link.url(), src};
    std::optional<SocketAddr> from;
    if (auto it = index_.find(key); it != index_.end()) {
      from = relay_path_addr(it->second);
    } else {
      from = path_through(link.url(), src);
    }
    if (!from) return;
    last_source_ = LastSource{&link, src, *from};
    if (source_observer_) source_observer_(src, *from);
  }
  // What is not QUIC's (path discovery) goes to its claims.
  if (paths_->claim_relayed(last_source_.addr, src, packet)) return;
  paths_->deliver_relayed(last_source_.addr, packet);
}

}  // namespace quorvels::overlay
