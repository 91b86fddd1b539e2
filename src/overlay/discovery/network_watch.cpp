// Discovery's watch on the network: the local addresses are compared every
// PathTimings::network_poll, and a change (or a socket that failed) rebinds
// the sockets, reconnects the relays and starts discovery again with every
// path's trust forgotten.
#include "overlay/discovery/disco.hpp"

#include <chrono>

#include "overlay/net/local_addrs.hpp"
#include "overlay/relaying/relay_paths.hpp"

namespace quorvels::overlay {

namespace {

// Rebinds at most this often (a socket that keeps failing).
constexpr uint64_t REBIND_MIN_GAP = 1'000'000'000ull;

}  // namespace

void Discovery::poll_network(uint64_t now) {
  const auto every = std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.network_poll).count();
  if (now - last_network_poll_ < static_cast<uint64_t>(every)) return;
  last_network_poll_ = now;
  auto bound = paths_->bound();
  if (bound.empty()) {
    // The last rebind found no socket it could bind (out of descriptors,
    // say): try again at every poll until one binds.
    on_network_change("no UDP socket is bound");
    return;
  }
  auto addrs = reachable_addrs(bound);
  if (addrs == local_addrs_) return;
  on_network_change("local addresses changed");
}

void Discovery::on_network_change(const std::string& why, bool keep_ports) {
  if (closed_) return;
  const uint64_t now = clock_.now_ns();
  if (last_rebind_ != 0 && now - last_rebind_ < REBIND_MIN_GAP && keep_ports) return;
  last_rebind_ = now;
  log_->info("network changed, binding again and discovering paths why=\"{}\"", why);
  Status st = paths_->rebind(keep_ports);
  if (!st) log_->warn("rebinding after a network change failed error={}", st.error().message());
  local_addrs_ = reachable_addrs(paths_->bound());
  if (publish_) publish_(local_addrs_);
  learned_.clear();
  relays_->network_changed();
  for (auto& [id, p] : peers_) {
    p->state.forget_trust(now);
    choose(*p, now);
    // Everyone hears our new candidates now.
    p->sent_call_me_maybe = false;
  }
  tick(now);
}

}  // namespace quorvels::overlay
