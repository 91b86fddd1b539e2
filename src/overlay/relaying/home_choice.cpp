// The relay paths' choice of a home relay: the first once every listed relay
// answered or failed (or a short wait is over), then a clearly faster one or
// another when the home is lost (home_relay.hpp decides, this applies it).
#include "overlay/relaying/relay_paths.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "overlay/base/log.hpp"
#include "platform/log.hpp"

namespace quorvels::overlay {

bool RelayPaths::listed(const std::string& url) const {
  return std::find(relays_.begin(), relays_.end(), url) != relays_.end();
}

bool RelayPaths::first_choice_due() const { return first_wait_over_ || heard_.size() == relays_.size(); }

void RelayPaths::update_home() {
  if (closed_ || relays_.empty()) return;
  if (home_.empty() && !first_choice_due()) return;
  std::vector<RelayStanding> table;
  table.reserve(relays_.size());
  for (const auto& url : relays_) {
    const auto& link = *links_.at(url).link;
    // A link we dropped ourselves (after a change of network) is coming
    // right back: it keeps its standing meanwhile, so that another relay's
    // login in that moment does not take the home from it.
    table.push_back(RelayStanding{url, link.up() || link.reconnecting(), link.latency()});
  }
  auto next = choose_home_relay(table, home_);
  if (!next || *next == home_) return;
  const std::string from = std::exchange(home_, *next);
  home_url_ = home_;
  RelayLink& link = *links_.at(home_).link;
  auto ms = [](std::optional<std::chrono::nanoseconds> d) {
    return d ? fmt::format("{:.2f}ms", std::chrono::duration<double, std::milli>(*d).count()) : std::string("unknown");
  };
  if (from.empty()) {
    logger(LOG_RELAY)->info("home relay relay={} latency={} relays={}", home_, ms(link.latency()), relays_.size());
  } else {
    const auto* old = links_.at(from).link.get();
    logger(LOG_RELAY)->info("home relay changed relay={} from={} why=\"{}\" latency={} from_latency={}", home_, from,
                            old->up() ? "lower latency" : "home relay lost", ms(link.latency()),
                            old->up() ? ms(old->latency()) : std::string("down"));
  }
  home_up(link);
}

void RelayPaths::home_up(RelayLink& link) {
  online_waiters_.complete_all(Status{});
  probe_stun(link);
}

}  // namespace quorvels::overlay
