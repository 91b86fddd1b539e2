/*
 * Keeps one link per relay URL in links_ and turns what the links report into a home relay, a list
 * of public addresses and an answer for callers waiting to be online. Events come in through the
 * handlers set by make_link; on_up and on_down record them in heard_, refusals_ and link_errors_
 * before update_home weighs the listed relays again. start() needs the object to be owned by a
 * shared_ptr already. Once close() has set closed_, on_up, on_down and on_packet ignore late
 * events.
 */
#include "overlay/relaying/relay_paths.hpp"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "overlay/base/log.hpp"
#include "overlay/base/periodic.hpp"
#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"
#include "platform/url.hpp"

namespace quorvels::overlay {

namespace {

// An extra link with no packets for this long is closed.
constexpr auto EXTRA_LINK_IDLE = std::chrono::minutes(5);
// Extra links are looked at once a minute, so an unused one closes roughly five to six minutes
// after it was last active.
constexpr auto SWEEP_INTERVAL = std::chrono::seconds(60);


}  // namespace

RelayPaths::RelayPaths(Strand strand, std::shared_ptr<PathLayer> paths, const std::array<uint8_t, 32>& secret_seed,
                       const RelayPathsOptions& options)
    : strand_(std::move(strand)),
      paths_(std::move(paths)),
      seed_(secret_seed),
      dialer_(options.dialer),
      tls_(options.tls),
      connect_timeout_(options.connect_timeout),
      clock_(options.clock),
      ping_interval_(options.ping_interval),
      backoff_{options.retry_min, options.retry_max},
      choice_timer_(strand_, clock_),
      sweep_timer_(strand_, clock_),
      ping_timer_(strand_, clock_) {
  for (const auto& url : options.relays) {
    auto normal = normalise_relay_url(url);
    if (!normal) {
      logger(LOG_RELAY)->warn("ignoring relay URL that is not an http or https URL url={}", url);
      continue;
    }
    // Comparing normal forms makes two spellings of one URL a single relay. A duplicate would keep
    // refusals_.size() below relays_.size() for good, and on_down could not tell that every relay
    // refused.
    if (std::find(relays_.begin(), relays_.end(), *normal) == relays_.end()) relays_.push_back(*normal);
  }
}

// A compiler may drop a plain clear of memory that is about to die; sodium_memzero is made to
// survive that.
RelayPaths::~RelayPaths() { sodium_memzero(seed_.data(), seed_.size()); }

overlay::RelayClientOptions RelayPaths::client_options(const std::string& url) const {
  overlay::RelayClientOptions o;
  o.url = url;
  o.secret_seed = seed_;
  o.dial = dialer_;
  o.tls = tls_;
  o.handshake_timeout = connect_timeout_;
  o.clock = clock_;
  return o;
}

void RelayPaths::start() {
  // This object owns stun_ and the links, so their callbacks hold weak pointers: strong ones would
  // form a cycle and keep it alive.
  std::weak_ptr<RelayPaths> weak = weak_from_this();
  paths_->set_relay_carrier(weak);
  stun_ = std::make_shared<StunClient>(strand_, paths_, [weak](const SocketAddr& mapped) {
    if (auto self = weak.lock()) self->on_mapped(mapped);
  });
  paths_->set_stun_handler([weak](const SocketAddr& from, std::span<const uint8_t> message) {
    auto self = weak.lock();
    if (self && self->stun_) self->stun_->on_message(from, message);
  });
  spawn_logged(strand_, sweep_idle_links(), "relay link sweeper");
  // Set before any link starts, because on_up subtracts it to learn how long the first login took.
  started_ns_ = clock_.now_ns();
  for (const auto& url : relays_) {
    LinkEntry entry;
    entry.link = make_link(url);
    entry.listed = true;
    links_.emplace(url, entry);
  }
  // Started once every entry exists: a handler may run at once and look
  // for the other links.
  for (const auto& url : relays_) links_.at(url).link->start();
  if (relays_.size() > 1) spawn_logged(strand_, measure_latency(), "relay latency probes");
}

void RelayPaths::close() {
  if (closed_) return;
  // Set before the links are closed, so that an on_down they report returns at once instead of
  // choosing a new home relay.
  closed_ = true;
  sweep_timer_.cancel();
  choice_timer_.cancel();
  ping_timer_.cancel();
  for (auto& [url, entry] : links_) entry.link->close();
  links_.clear();
  last_source_ = {};
  source_observer_ = nullptr;
  link_observer_ = nullptr;
  if (stun_) stun_->close();
  online_waiters_.complete_all(Error("the endpoint is closed"));
}

std::optional<std::string> RelayPaths::home_url() const {
  return home_url_;
}

std::vector<SocketAddr> RelayPaths::reflexive_addrs() const {
  return reflexive_;
}

std::optional<Error> RelayPaths::refusal() const {
  if (refusals_.empty()) return std::nullopt;
  // on_down moves a relay to the back whenever it refuses, so the last entry is the latest
  // refusal.
  const auto& [url, why] = refusals_.back();
  // The relay's own words are the innermost cause.
  return Error(why.chain().back()).context(fmt::format("the relay {} refused this endpoint", url))
      .with_kind(ErrorKind::refused);
}

std::vector<std::pair<std::string, std::string>> RelayPaths::link_errors() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Walks relays_ because link_errors_ is sorted by URL and would lose the list's order.
  for (const auto& url : relays_) {
    if (auto it = link_errors_.find(url); it != link_errors_.end()) out.emplace_back(url, it->second);
  }
  return out;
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
  h.on_round_trip = [weak](RelayLink& link) {
    auto self = weak.lock();
    if (self && self->listed(link.url())) self->update_home();
  };
  h.on_peer_gone = [weak](RelayLink& link, const EndpointId& peer) {
    if (auto self = weak.lock()) self->on_peer_gone(link, peer);
  };
  return std::make_shared<RelayLink>(strand_, client_options(url), backoff_, std::move(h));
}

void RelayPaths::on_up(RelayLink& link) {
  if (closed_) return;
  const std::string url = link.url();
  const bool is_listed = listed(url);
  if (is_listed) {
    if (std::find(heard_.begin(), heard_.end(), url) == heard_.end()) heard_.push_back(url);
    std::erase_if(refusals_, [&](const auto& r) { return r.first == url; });
    link_errors_.erase(url);
    if (!first_login_seen_) {
      // The others get as long again as this login took to answer too: a
      // relay much slower to log in is hardly the one with the lowest
      // latency, and one that is gets its turn with the next measurement.
      first_login_seen_ = true;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::nanoseconds(clock_.now_ns() - started_ns_));
      // A login of 50 ms gives a wait of 200 ms, one of 700 ms stays at 700 ms, and one of 5 s is
      // cut to 2 s.
      wait = std::clamp(wait, std::chrono::milliseconds(200), std::chrono::milliseconds(2000));
      choice_timer_.expires_after(wait);
      choice_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        // The closed_ check also covers an expiry that was already queued when close() cancelled
        // the timer.
        if (ec || !self || self->closed_) return;
        self->first_wait_over_ = true;
        self->update_home();
      });
    }
  }
  if (link_observer_) link_observer_(url, true, std::nullopt);
  // Copied because update_home may change home_. If home_ goes from empty to this URL, update_home
  // has dealt with the new home and the check below skips it; if home_ was this URL all along, the
  // check below calls home_up.
  const std::string before = home_;
  if (is_listed) update_home();
  // A home relay that came back (or a new home chosen just now, which
  // update_home has seen to).
  if (url == home_ && home_ == before) home_up(link);
}

void RelayPaths::probe_stun(RelayLink& link) {
  // The host comes from the relay's URL and the port from the link's info; without info, or with
  // port 0, nothing is asked.
  if (const auto* info = link.info(); info && info->stun_port != 0) {
    auto target = overlay::parse_relay_target(link.url());
    if (target.ok()) stun_->probe(target->host, info->stun_port);
  }
}

void RelayPaths::network_changed() {
  if (closed_) return;
  reflexive_.clear();
  for (auto& [url, entry] : links_) entry.link->reconnect();
}

void RelayPaths::on_down(RelayLink& link, const Error& why) {
  if (closed_) return;
  const std::string url = link.url();
  const bool is_listed = listed(url);
  if (is_listed) {
    // A failure counts as being heard from just like a login, so a dead relay does not hold up the
    // first choice.
    if (std::find(heard_.begin(), heard_.end(), url) == heard_.end()) heard_.push_back(url);
    bool all_refused = false;
    // Connection attempts name their relay already; a link that ended may not.
    std::string line = why.message().starts_with("relay link to ") ? "" : "relay link to " + url + ": ";
    line.append(why.message());
    for (const auto& cause : why.causes()) line.append(": ").append(cause);
    link_errors_[url] = std::move(line);
    if (why.kind() == ErrorKind::refused) {
      auto same = std::find_if(refusals_.begin(), refusals_.end(), [&](const auto& r) { return r.first == url; });
      // Said once per relay and reason: the link keeps trying meanwhile.
      if (same == refusals_.end() || same->second.chain().back() != why.chain().back()) {
        logger(LOG_RELAY)->warn("relay refused this endpoint relay={} reason=\"{}\"", url, why.chain().back());
      }
      // Removing the old entry first keeps one entry per relay, newest last, with its current
      // reason. That lets the count stand for "all refused": of three relays, a second refusal by
      // the first leaves it unchanged, and only the third relay's brings it to 3. A later failure
      // of another kind does not remove the entry; a login does.
      if (same != refusals_.end()) refusals_.erase(same);
      refusals_.emplace_back(url, why);
      all_refused = refusals_.size() == relays_.size();
    }
    if (all_refused) {
      online_waiters_.complete_all(*refusal());
    }
  }
  // A link we drop ourselves (after a change of network) comes right back:
  // nothing to choose or tell anyone yet.
  if (link.reconnecting()) return;
  if (link_observer_) link_observer_(url, false, std::nullopt);
  // The home relay's link went down: another one that is up takes over.
  if (is_listed) update_home();
}

void RelayPaths::on_peer_gone(RelayLink& link, const EndpointId& peer) {
  if (closed_ || !link_observer_) return;
  link_observer_(link.url(), false, peer);
}

std::vector<std::string> RelayPaths::relays_up() const {
  std::vector<std::string> out;
  for (const auto& url : relays_) {
    if (auto it = links_.find(url); it != links_.end() && it->second.link->up()) out.push_back(url);
  }
  for (const auto& [url, entry] : links_) {
    if (!entry.listed && entry.link->up()) out.push_back(url);
  }
  return out;
}

void RelayPaths::on_mapped(const SocketAddr& mapped) {
  // A repeated answer changes nothing and is not logged. A new one replaces its own family's, so
  // the list holds at most one IPv4 and one IPv6 address.
  if (std::find(reflexive_.begin(), reflexive_.end(), mapped) != reflexive_.end()) return;
  // The newest answer per family replaces older ones: a NAT may have moved us.
  std::erase_if(reflexive_, [&](const SocketAddr& a) { return a.v6 == mapped.v6; });
  reflexive_.push_back(mapped);
  logger(LOG_RELAY)->info("public address addr={}", mapped.to_string());
}

// The closed check comes first, so a closed endpoint fails its waiters even when the relay list is
// empty. A waiter that arrives after every relay refused is parked too, and fails at the next
// refused attempt unless a relay has logged in by then.
void RelayPaths::wait_online(Waiter<Status> waiter) {
  if (closed_) {
    waiter.complete(Error("the endpoint is closed"));
    return;
  }
  if (relays_.empty()) {
    waiter.complete(Status{});
    return;
  }
  if (auto it = links_.find(home_); !home_.empty() && it != links_.end() && it->second.link->up()) {
    waiter.complete(Status{});
    return;
  }
  online_waiters_.park(std::move(waiter), weak_from_this(), Status(Error("wait cancelled")));
}

asio::awaitable<void> RelayPaths::measure_latency() {
  return every(
      weak_from_this(), ping_timer_, ping_interval_, [](const RelayPaths& r) { return !r.closed_; },
      [](RelayPaths& r) {
        // at() finds every listed URL: the sweep leaves listed entries alone, and after close()
        // empties the map the condition above is false.
        for (const auto& url : r.relays_) r.links_.at(url).link->ping();
      });
}

asio::awaitable<void> RelayPaths::sweep_idle_links() {
  return every(
      weak_from_this(), sweep_timer_, SWEEP_INTERVAL, [](const RelayPaths& r) { return !r.closed_; },
      [](RelayPaths& r) {
        const uint64_t now = r.clock_.now_ns();
        const auto idle = static_cast<uint64_t>(std::chrono::nanoseconds(EXTRA_LINK_IDLE).count());
        for (auto it = r.links_.begin(); it != r.links_.end();) {
          const auto& [url, entry] = *it;
          if (!entry.listed && now - entry.link->last_active() > idle) {
            logger(LOG_RELAY)->debug("closing an idle link to a peer's relay relay={}", url);
            entry.link->close();
            it = r.links_.erase(it);
            // last_source_ holds a raw link pointer. A later link could be allocated at the same
            // address, and on_packet would then take it for the erased one and route its packets
            // under the old relay's address.
            r.last_source_ = {};
          } else {
            ++it;
          }
        }
      });
}

}  // namespace quorvels::overlay
