#include "overlay/discovery/disco.hpp"

#include <boost/asio/post.hpp>
#include <sodium.h>

#include <algorithm>

#include "overlay/base/log.hpp"
#include "overlay/base/periodic.hpp"
#include "overlay/net/local_addrs.hpp"
#include "overlay/relaying/relay_paths.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"

namespace quorvels::overlay {

namespace {

constexpr auto TICK = std::chrono::milliseconds(250);
// Peers known at once, at most; those without connections are forgotten
// first, after IDLE_PEER.
constexpr size_t MAX_PEERS = 1024;
constexpr uint64_t IDLE_PEER = 120'000'000'000ull;
// Pings waiting for their pong, at most, and how long one waits.
constexpr size_t MAX_PENDING_PROBES = 4096;
constexpr uint64_t PING_TIMEOUT = 5'000'000'000ull;
// Discovery packets taken from one peer per second, at most.
constexpr int MAX_PACKETS_PER_SECOND = 64;
// Call-me-maybe: taken from one peer at most this often; answered with
// ours unless we sent one within a round interval.
constexpr uint64_t CALL_ME_MAYBE_MIN_GAP = 500'000'000ull;
// Our addresses learned from pongs, kept at most.
constexpr size_t MAX_LEARNED = 4;

uint64_t to_ns(std::chrono::milliseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string latency_text(uint64_t ns) {
  if (ns == PeerPathState::UNKNOWN_LATENCY) return "unknown";
  return fmt::format("{:.2f}ms", static_cast<double>(ns) / 1e6);
}

std::string short_id(const EndpointId& id) { return id.to_text().substr(0, 16); }

}  // namespace

Discovery::Discovery(Strand strand, std::shared_ptr<PathLayer> paths, std::shared_ptr<RelayPaths> relays,
                     const std::array<uint8_t, 32>& secret_seed, const EndpointId& self, const PathTimings& timings,
                     std::vector<SocketAddr> local_addrs, PublishAddrs publish, Clock clock)
    : strand_(std::move(strand)),
      paths_(std::move(paths)),
      relays_(std::move(relays)),
      secret_(disco_secret_from_seed(secret_seed)),
      self_(self),
      timings_(timings),
      local_addrs_(std::move(local_addrs)),
      publish_(std::move(publish)),
      log_(logger(LOG_DISCOVERY)),
      clock_(std::move(clock)),
      timer_(strand_, clock_) {}

void Discovery::start() {
  std::weak_ptr<Discovery> weak = weak_from_this();
  paths_->add_claim([weak](const PacketSource& from, std::span<const uint8_t> packet) {
    if (!is_disco_packet(packet)) return false;
    if (auto self = weak.lock()) self->on_packet(from.addr, from.relayed_by, packet);
    return true;
  });
  paths_->set_socket_error_handler([weak] {
    auto self = weak.lock();
    if (!self || self->rebind_posted_) return;
    self->rebind_posted_ = true;
    // Not inside the failed socket's handler: rebinding closes it.
    asio::post(self->strand_, [weak] {
      auto s = weak.lock();
      if (!s) return;
      s->rebind_posted_ = false;
      s->on_network_change("a socket failed");
    });
  });
  last_network_poll_ = clock_.now_ns();
  spawn_logged(strand_, tick_loop(), "path discovery");
}

void Discovery::close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  peers_.clear();
  pending_.clear();
  sodium_memzero(secret_.data(), secret_.size());
}

// --- Peers. ---

Discovery::Peer* Discovery::known(const EndpointId& id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}

Discovery::Peer* Discovery::peer_for(const EndpointId& id) {
  if (closed_ || id == self_) return nullptr;
  if (Peer* p = known(id)) return p;
  if (peers_.size() >= MAX_PEERS) {
    // The peer without connections that was quiet longest makes room.
    auto victim = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (active(*it->second)) continue;
      if (victim == peers_.end() || it->second->last_active < victim->second->last_active) victim = it;
    }
    if (victim == peers_.end()) return nullptr;
    peers_.erase(victim);
  }
  auto p = std::make_unique<Peer>(timings_);
  p->id = id;
  p->key = derive_disco_key(secret_, self_, id);
  p->route = std::make_shared<PeerRoute>();
  p->last_active = clock_.now_ns();
  std::weak_ptr<Discovery> weak = weak_from_this();
  p->route->on_authenticated = [weak, id](const SocketAddr& from) {
    if (auto self = weak.lock()) self->on_handshake(id, from);
  };
  p->route->on_unanswered = [weak, id] {
    if (auto self = weak.lock()) self->on_unanswered(id);
  };
  auto* raw = p.get();
  peers_.emplace(id, std::move(p));
  return raw;
}

std::shared_ptr<PeerRoute> Discovery::on_dial(const EndpointId& peer, const std::vector<SocketAddr>& direct,
                                              const std::optional<SocketAddr>& relay_path) {
  Peer* p = peer_for(peer);
  if (p == nullptr) return nullptr;
  const uint64_t now = clock_.now_ns();
  p->last_active = now;
  for (const auto& a : direct) {
    if (paths_->has_family(a.v6)) p->state.add_candidate(a, now);
  }
  if (relay_path) p->state.set_relay(*relay_path);
  return p->route;
}

void Discovery::on_handshake(const EndpointId& peer, const SocketAddr& from) {
  Peer* p = known(peer);
  if (p == nullptr) return;
  const uint64_t now = clock_.now_ns();
  p->state.on_handshake(from, now);
  choose(*p, now);
}

void Discovery::on_unanswered(const EndpointId& peer) {
  Peer* p = known(peer);
  if (p == nullptr || closed_) return;
  const uint64_t now = clock_.now_ns();
  const auto suspects = p->state.on_unanswered(now);
  if (suspects.empty()) return;
  log_->trace("disco path in use unanswered, pinging the trusted ones now peer={} paths={}", short_id(p->id),
              suspects.size());
  for (const auto& to : suspects) send_ping(*p, to, now);
}

void Discovery::on_established(const EndpointId& peer) {
  Peer* p = known(peer);
  if (p == nullptr) return;
  p->state.start_round(clock_.now_ns());
}

std::shared_ptr<PeerRoute> Discovery::on_accepted(const EndpointId& peer, const std::optional<SocketAddr>& from) {
  Peer* p = peer_for(peer);
  if (p == nullptr) return nullptr;
  const uint64_t now = clock_.now_ns();
  p->last_active = now;
  if (from) p->state.on_handshake(*from, now);
  p->state.start_round(now);
  choose(*p, now);
  return p->route;
}

void Discovery::on_relay_source(const EndpointId& peer, const SocketAddr& relay_path) {
  Peer* p = known(peer);
  if (p == nullptr || p->state.relay()) return;
  p->state.set_relay(relay_path);
}

void Discovery::on_relay_link(const std::string& relay_url, bool up, const std::optional<EndpointId>& peer) {
  if (closed_) return;
  const uint64_t now = clock_.now_ns();
  bool probe = false;
  for (auto& [id, p] : peers_) {
    if (peer && id != *peer) continue;
    if (!active(*p) || !p->state.relay()) continue;
    auto through = relays_->relay_of(*p->state.relay());
    if (!through || *through != relay_url) continue;
    if (up) {
      // The relay is back; an answer through it would end the search too.
      p->state.relay_back();
      continue;
    }
    std::vector<SocketAddr> others;
    for (const auto& url : relays_->relays_up()) {
      if (url == relay_url) continue;
      if (auto path = relays_->path_through(url, id)) others.push_back(*path);
    }
    if (p->state.relay_lost(others, now)) {
      log_->debug("relay of the relay path lost, trying the others peer={} relay={} others={} why={}", id.to_text(),
                  relay_url, others.size(), peer ? "the relay says the peer is not there" : "link down");
      probe = true;
    }
  }
  if (probe) tick(now);
}

std::optional<SocketAddr> Discovery::chosen_path(const EndpointId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  return it->second->route->current;
}

void Discovery::choose(Peer& p, uint64_t now) {
  if (auto change = p.state.choose(now)) apply(p, *change);
}

void Discovery::apply(Peer& p, const PeerPathState::Change& change) {
  p.route->move_to(change.to);
  log_->debug("path changed peer={} connections={} path={} to={} from={} why=\"{}\" latency={}", p.id.to_text(),
              std::max<long>(0, p.route.use_count() - 1), change.direct ? "direct" : "relay", change.to.to_string(),
              change.from ? change.from->to_string() : "none", change.why, latency_text(change.latency));
}

// --- Sending. ---

void Discovery::send(Peer& p, const SocketAddr& to, const DiscoMessage& message) {
  if (!p.key) return;
  DiscoNonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  auto packet = seal_disco_packet(*p.key, self_, p.id, message, nonce);
  paths_->send_datagram(to, packet);
}

void Discovery::send_ping(Peer& p, const SocketAddr& to, uint64_t now) {
  if (!p.key) return;
  if (pending_.size() >= MAX_PENDING_PROBES) {
    // The oldest question is the least likely to be answered.
    auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                   [](const auto& a, const auto& b) { return a.second.sent < b.second.sent; });
    pending_.erase(oldest);
  }
  DiscoPing ping;
  randombytes_buf(ping.tx.data(), ping.tx.size());
  pending_[ping.tx] = PendingPing{p.id, to, now};
  p.state.on_ping_sent(to, now);
  log_->trace("disco ping peer={} to={}", short_id(p.id), to.to_string());
  send(p, to, ping);
}

std::vector<SocketAddr> Discovery::own_candidates() const {
  std::vector<SocketAddr> out;
  auto add = [&](const SocketAddr& a) {
    if (out.size() >= MAX_DISCO_CANDIDATES || a.port == 0 || is_relay_path(a)) return;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& a : relays_->reflexive_addrs()) add(a);
  for (const auto& a : learned_) add(a);
  for (const auto& a : local_addrs_) add(a);
  return out;
}

void Discovery::send_call_me_maybe(Peer& p, uint64_t now) {
  // Through the relay when there is one, else on the path in use.
  std::optional<SocketAddr> to = p.state.relay();
  if (!to) to = p.state.chosen();
  if (!to) return;
  p.last_call_me_maybe_sent = now;
  p.sent_call_me_maybe = true;
  DiscoCallMeMaybe cmm;
  cmm.candidates = own_candidates();
  log_->trace("disco call-me-maybe peer={} to={} candidates={}", short_id(p.id), to->to_string(),
              cmm.candidates.size());
  send(p, *to, cmm);
}

// --- Receiving. ---

void Discovery::on_packet(const SocketAddr& from, const std::optional<EndpointId>& relayed_by,
                          std::span<const uint8_t> packet) {
  if (closed_) return;
  auto sender = disco_sender(packet);
  if (!sender) return;
  // Through a relay, the claimed sender must be the one the relay vouches for.
  if (relayed_by && *relayed_by != *sender) return;
  Peer* p = known(*sender);
  if (p == nullptr || !p->key) return;
  const uint64_t now = clock_.now_ns();
  if (now - p->window_start >= 1'000'000'000ull) {
    p->window_start = now;
    p->window_count = 0;
  }
  if (++p->window_count > MAX_PACKETS_PER_SECOND) return;
  auto message = open_disco_packet(*p->key, self_, packet);
  if (!message) return;
  p->last_active = now;
  if (is_relay_path(from) && !p->state.relay()) p->state.set_relay(from);
  if (const auto* ping = std::get_if<DiscoPing>(&*message)) {
    on_ping(*p, from, *ping, now);
  } else if (const auto* pong = std::get_if<DiscoPong>(&*message)) {
    on_pong(*p, from, *pong, now);
  } else {
    on_call_me_maybe(*p, from, std::get<DiscoCallMeMaybe>(*message), now);
  }
}

void Discovery::on_ping(Peer& p, const SocketAddr& from, const DiscoPing& ping, uint64_t now) {
  DiscoPong pong;
  pong.tx = ping.tx;
  if (!is_relay_path(from)) {
    pong.observed = from;
    // The peer reaches us from there: a candidate worth probing back (the
    // ping opened the peer's NAT for our answer).
    if (p.state.add_candidate(from, now)) {
      log_->trace("disco candidate from a ping peer={} addr={}", short_id(p.id), from.to_string());
    }
  }
  send(p, from, pong);
  // A path we do not trust (now) works from the peer's side: ask it back
  // at once rather than at our next round or heartbeat.
  if (!is_relay_path(from) && p.state.ping_back(from, now)) send_ping(p, from, now);
}

void Discovery::on_pong(Peer& p, const SocketAddr& from, const DiscoPong& pong, uint64_t now) {
  auto it = pending_.find(pong.tx);
  // Only the answer to our own question, from where we asked.
  if (it == pending_.end() || it->second.peer != p.id || it->second.to != from) return;
  const uint64_t latency = now - it->second.sent;
  pending_.erase(it);
  log_->trace("disco pong peer={} from={} latency={}", short_id(p.id), from.to_string(), latency_text(latency));
  // What the peer saw us come from is a candidate of ours. (Never a relay
  // path address: a pong carries no address with port 0.)
  if (pong.observed && paths_->has_family(pong.observed->v6)) {
    std::erase(learned_, *pong.observed);
    learned_.insert(learned_.begin(), *pong.observed);
    if (learned_.size() > MAX_LEARNED) learned_.resize(MAX_LEARNED);
  }
  if (auto change = p.state.answered(from, latency, now)) apply(p, *change);
}

void Discovery::on_call_me_maybe(Peer& p, const SocketAddr& from, const DiscoCallMeMaybe& cmm, uint64_t now) {
  if (p.received_call_me_maybe && now - p.last_call_me_maybe_received < CALL_ME_MAYBE_MIN_GAP) return;
  p.received_call_me_maybe = true;
  p.last_call_me_maybe_received = now;
  size_t added = 0;
  for (const auto& a : cmm.candidates) {
    if (paths_->has_family(a.v6) && p.state.add_candidate(a, now)) ++added;
  }
  log_->trace("disco call-me-maybe peer={} from={} candidates={} new={}", short_id(p.id), from.to_string(),
              cmm.candidates.size(), added);
  // The sender probes us now: probe it at the same time, so both NATs open.
  p.state.start_round(now);
  // And tell it where we are, unless we just did.
  if (!p.sent_call_me_maybe || now - p.last_call_me_maybe_sent >= to_ns(timings_.round_interval)) {
    send_call_me_maybe(p, now);
  }
  tick(now);
}

// --- Time. ---

asio::awaitable<void> Discovery::tick_loop() {
  return every(
      weak_from_this(), timer_, TICK, [](const Discovery& d) { return !d.closed_; },
      [](Discovery& d) {
        const uint64_t now = d.clock_.now_ns();
        d.tick(now);
        d.poll_network(now);
      });
}

void Discovery::tick(uint64_t now) {
  if (closed_) return;
  std::erase_if(pending_, [&](const auto& e) { return now - e.second.sent > PING_TIMEOUT; });
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& p = *it->second;
    if (!active(p)) {
      // No connection: nothing to keep up. Forgotten after a while.
      if (now - p.last_active > IDLE_PEER) {
        it = peers_.erase(it);
        continue;
      }
      ++it;
      continue;
    }
    p.last_active = now;
    auto due = p.state.due(now);
    for (const auto& to : due.pings) send_ping(p, to, now);
    if (due.call_me_maybe) send_call_me_maybe(p, now);
    choose(p, now);
    ++it;
  }
}

}  // namespace quorvels::overlay
