#include "overlay/relay_paths.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <algorithm>

#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "platform/url.hpp"

namespace quorvels::overlay {

namespace {

// Relay path addresses one endpoint hands out, at most; packets from further
// peers through relays are dropped.
constexpr size_t MAX_RELAY_PATHS = 1 << 16;
// Links to other endpoints' relays open at once, at most.
constexpr size_t MAX_EXTRA_LINKS = 32;
// An extra link with no packets for this long is closed.
constexpr auto EXTRA_LINK_IDLE = std::chrono::minutes(5);
constexpr auto SWEEP_INTERVAL = std::chrono::seconds(60);
// Failed attempts in a row after which the home relay is chosen again.
constexpr int HOME_FAILURES_BEFORE_NEW_CHOICE = 3;

SocketAddr relay_path_addr(uint32_t index) {
  std::array<uint8_t, 16> ip{};
  ip[0] = 0x01;
  const uint32_t n = index + 1;
  ip[12] = static_cast<uint8_t>(n >> 24);
  ip[13] = static_cast<uint8_t>(n >> 16);
  ip[14] = static_cast<uint8_t>(n >> 8);
  ip[15] = static_cast<uint8_t>(n);
  return SocketAddr::v6_addr(ip, 0);
}

// The index of a relay path address; nothing for other addresses.
std::optional<uint32_t> relay_path_index(const SocketAddr& addr) {
  if (!is_relay_path(addr)) return std::nullopt;
  if (addr.ip[8] || addr.ip[9] || addr.ip[10] || addr.ip[11]) return std::nullopt;
  uint32_t n = (uint32_t{addr.ip[12]} << 24) | (uint32_t{addr.ip[13]} << 16) | (uint32_t{addr.ip[14]} << 8) |
               uint32_t{addr.ip[15]};
  if (n == 0) return std::nullopt;
  return n - 1;
}

}  // namespace

std::optional<std::string> normalise_relay_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed.ok()) return std::nullopt;
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  if (!parsed->host || parsed->host->empty()) return std::nullopt;
  std::string href = parsed->href();
  if (!relay::parse_relay_target(href).ok()) return std::nullopt;
  return href;
}

RelayPaths::RelayPaths(Strand strand, std::shared_ptr<PathLayer> paths, const std::array<uint8_t, 32>& secret_seed,
                       const EndpointOptions& options)
    : strand_(std::move(strand)),
      paths_(std::move(paths)),
      seed_(secret_seed),
      dialer_(options.relay_dialer),
      tls_(options.relay_tls),
      connect_timeout_(options.relay_connect_timeout),
      backoff_{options.relay_retry_min, options.relay_retry_max},
      race_delay_(options.relay_retry_min),
      race_timer_(strand_),
      sweep_timer_(strand_) {
  for (const auto& url : options.relays) {
    auto normal = normalise_relay_url(url);
    if (!normal) {
      logger("overlay")->warn("ignoring relay URL that is not an http or https URL url={}", url);
      continue;
    }
    if (std::find(relays_.begin(), relays_.end(), *normal) == relays_.end()) relays_.push_back(*normal);
  }
}

// sodium_memzero is used because a plain memset just before the memory is released may be
// optimised away.
RelayPaths::~RelayPaths() { sodium_memzero(seed_.data(), seed_.size()); }

relay::RelayClientOptions RelayPaths::client_options(const std::string& url) const {
  relay::RelayClientOptions o;
  o.url = url;
  o.secret_seed = seed_;
  o.dial = dialer_;
  o.tls = tls_;
  o.handshake_timeout = connect_timeout_;
  return o;
}

void RelayPaths::start() {
  std::weak_ptr<RelayPaths> weak = weak_from_this();
  paths_->set_relay_carrier(weak);
  stun_ = std::make_shared<StunClient>(strand_, paths_, [weak](const SocketAddr& mapped) {
    if (auto self = weak.lock()) self->on_mapped(mapped);
  });
  paths_->set_stun_handler([weak](const SocketAddr& from, std::span<const uint8_t> message) {
    auto self = weak.lock();
    if (self && self->stun_) self->stun_->on_message(from, message);
  });
  if (!tls_) {
    // One context for every link: loading the system's store is not free.
    auto system = relay::make_system_tls_context();
    if (system.ok()) {
      tls_ = *system;
    } else {
      logger("overlay")->warn("no TLS context for relays error={}", system.error().message());
    }
  }
  spawn_logged(strand_, sweep_idle_links(), "relay link sweeper");
  race();
}

void RelayPaths::close() {
  if (closed_) return;
  closed_ = true;
  race_timer_.cancel();
  sweep_timer_.cancel();
  if (home_) home_->close();
  home_.reset();
  for (auto& [url, link] : extras_) link->close();
  extras_.clear();
  if (stun_) stun_->close();
  auto waiters = std::move(online_waiters_);
  online_waiters_.clear();
  for (auto& w : waiters) w.complete(Error("the endpoint is closed"));
}

std::optional<std::string> RelayPaths::home_url() const {
  std::lock_guard lock(published_mu_);
  return home_url_;
}

std::vector<SocketAddr> RelayPaths::reflexive_addrs() const {
  std::lock_guard lock(published_mu_);
  return reflexive_;
}

// --- Choosing the home relay. ---

void RelayPaths::race() {
  if (closed_ || relays_.empty() || racing_) return;
  racing_ = true;
  auto r = std::make_shared<Race>();
  r->remaining = relays_.size();
  for (const auto& url : relays_) spawn_logged(strand_, attempt(url, r), "relay probe");
}

asio::awaitable<void> RelayPaths::attempt(std::string url, std::shared_ptr<Race> r) {
  auto self = shared_from_this();
  auto log = logger("overlay");
  auto result = co_await relay::RelayClient::connect(client_options(url));
  --r->remaining;
  if (result.ok()) {
    if (closed_ || r->won) {
      (*result)->close();
      co_return;
    }
    r->won = true;
    racing_ = false;
    race_delay_ = backoff_.min;
    become_home(url, std::move(*result));
    co_return;
  }
  log->debug("relay did not answer relay={} error={}", url, result.error().message());
  if (r->remaining > 0 || r->won || closed_) co_return;
  racing_ = false;
  std::string why = result.error().message();
  for (const auto& cause : result.error().causes()) why += ": " + cause;
  log->warn("no relay answered, trying again in {} ms; last error: {}", race_delay_.count(), why);
  spawn_logged(strand_, race_again_later(), "relay retry");
}

asio::awaitable<void> RelayPaths::race_again_later() {
  auto self = shared_from_this();
  race_timer_.expires_after(Backoff::jittered(race_delay_));
  race_delay_ = std::min(race_delay_ * 2, backoff_.max);
  auto [ec] = co_await race_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec || closed_) co_return;
  race();
}

void RelayPaths::become_home(const std::string& url, std::shared_ptr<relay::RelayClient> client) {
  if (auto it = extras_.find(url); it != extras_.end()) {
    it->second->close();
    extras_.erase(it);
  }
  logger("overlay")->info("home relay relay={}", url);
  {
    std::lock_guard lock(published_mu_);
    home_url_ = url;
  }
  home_ = make_link(url);
  home_->start(std::move(client));
}

std::shared_ptr<RelayLink> RelayPaths::make_link(const std::string& url) {
  std::weak_ptr<RelayPaths> weak = weak_from_this();
  RelayLink::Handlers h;
  h.on_packet = [weak](RelayLink& link, const EndpointId& src, std::vector<uint8_t>& packet) {
    if (auto self = weak.lock()) self->on_packet(link, src, packet);
  };
  h.on_burst_end = [weak](RelayLink&) {
    if (auto self = weak.lock()) self->paths_->end_relayed_burst();
  };
  h.on_up = [weak](RelayLink& link) {
    if (auto self = weak.lock()) self->on_up(link);
  };
  h.on_down = [weak](RelayLink& link, const Error& why) {
    if (auto self = weak.lock()) self->on_down(link, why);
  };
  return std::make_shared<RelayLink>(strand_, client_options(url), backoff_, std::move(h));
}

void RelayPaths::on_up(RelayLink& link) {
  if (closed_ || &link != home_.get()) return;
  auto waiters = std::move(online_waiters_);
  online_waiters_.clear();
  for (auto& w : waiters) w.complete(Status{});
  if (const auto* info = link.info(); info && info->stun_port != 0) {
    auto target = relay::parse_relay_target(link.url());
    if (target.ok()) stun_->probe(target->host, info->stun_port);
  }
}

void RelayPaths::on_down(RelayLink& link, const Error& why) {
  if (closed_ || &link != home_.get()) return;
  if (link.failures() < HOME_FAILURES_BEFORE_NEW_CHOICE || relays_.size() < 2) return;
  logger("overlay")->info("home relay unreachable, choosing again relay={} error={}", link.url(), why.message());
  auto old = std::move(home_);
  home_.reset();
  old->close();
  race();
}

// --- Packets. ---

std::optional<SocketAddr> RelayPaths::path_to(std::string_view relay_url, const EndpointId& peer) {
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
  if (home_ && home_->url() == url) return home_.get();
  if (auto it = extras_.find(url); it != extras_.end()) return it->second.get();
  if (extras_.size() >= MAX_EXTRA_LINKS) return nullptr;
  logger("overlay")->debug("opening a link to a peer's relay relay={}", url);
  auto link = make_link(url);
  link->start();
  auto* raw = link.get();
  extras_.emplace(url, std::move(link));
  return raw;
}

void RelayPaths::send_relayed(const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) {
  auto index = relay_path_index(to);
  if (!index || *index >= by_index_.size() || segment == 0) return;
  const PathKey& key = by_index_[*index];
  RelayLink* link = link_for(key.url);
  if (!link) return;
  for (size_t off = 0; off < len; off += segment) {
    size_t n = std::min(segment, len - off);
    link->send(key.peer, std::span<const uint8_t>(data + off, n));
  }
}

void RelayPaths::on_packet(RelayLink& link, const EndpointId& src, std::vector<uint8_t>& packet) {
  if (closed_) return;
  // The link's URL is already in normal form: look it up directly.
  PathKey key{link.url(), src};
  std::optional<SocketAddr> from;
  if (auto it = index_.find(key); it != index_.end()) {
    from = relay_path_addr(it->second);
  } else {
    from = path_to(link.url(), src);
  }
  if (!from) return;
  paths_->deliver_relayed(*from, packet);
}

void RelayPaths::on_mapped(const SocketAddr& mapped) {
  std::lock_guard lock(published_mu_);
  if (std::find(reflexive_.begin(), reflexive_.end(), mapped) != reflexive_.end()) return;
  // The newest answer per family replaces older ones: a NAT may have moved us.
  std::erase_if(reflexive_, [&](const SocketAddr& a) { return a.v6 == mapped.v6; });
  reflexive_.push_back(mapped);
  logger("overlay")->info("public address addr={}", mapped.to_string());
}

void RelayPaths::wait_online(Waiter<Status> waiter) {
  if (closed_) {
    waiter.complete(Error("the endpoint is closed"));
    return;
  }
  if (relays_.empty() || (home_ && home_->up())) {
    waiter.complete(Status{});
    return;
  }
  online_waiters_.push_back(std::move(waiter));
  online_waiters_.back().on_cancel([weak = weak_from_this(), key = online_waiters_.back().key()] {
    auto self = weak.lock();
    if (!self) return;
    auto& ws = self->online_waiters_;
    auto it = std::find_if(ws.begin(), ws.end(), [&](const auto& w) { return w.key() == key; });
    if (it == ws.end()) return;
    it->complete(Error("wait cancelled"));
    ws.erase(it);
  });
}

asio::awaitable<void> RelayPaths::sweep_idle_links() {
  auto weak = weak_from_this();
  for (;;) {
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    self->sweep_timer_.expires_after(SWEEP_INTERVAL);
    auto& timer = self->sweep_timer_;
    self.reset();  // an idle endpoint must be able to go away meanwhile
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    self = weak.lock();
    if (ec || !self || self->closed_) co_return;
    const uint64_t now = now_ns();
    const auto idle = static_cast<uint64_t>(std::chrono::nanoseconds(EXTRA_LINK_IDLE).count());
    for (auto it = self->extras_.begin(); it != self->extras_.end();) {
      if (now - it->second->last_active() > idle) {
        logger("overlay")->debug("closing an idle link to a peer's relay relay={}", it->first);
        it->second->close();
        it = self->extras_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace quorvels::overlay
