/*
 * Builds the address set for a pairing code by copying the host's id and a bounded share of its
 * addresses, with relay URLs and direct addresses counted separately.
 */
#include "pairing/code_limits.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace quorvels {

EndpointAddr pairing_code_addr(const EndpointAddr& current, const std::vector<SocketAddr>& first) {
  EndpointAddr out;
  out.id = current.id;
  size_t relays = 0, relays_kept = 0;
  for (const auto& a : current.addrs) {
    if (std::holds_alternative<RelayUrl>(a)) {
      ++relays;
      if (relays_kept == MAX_CODE_RELAY_URLS) continue;
      ++relays_kept;
      out.addrs.insert(a);
    } else if (std::holds_alternative<CustomAddr>(a)) {
      // Custom addresses have no limit and do not appear in the log below.
      out.addrs.insert(a);
    }
  }

  const std::vector<SocketAddr> direct = current.direct_addrs();
  size_t direct_kept = 0;
  auto keep = [&](const SocketAddr& s) {
    // Only a successful insert counts, so an address already kept from `first` takes no second
    // slot when the set is walked.
    if (direct_kept < MAX_CODE_DIRECT_ADDRS && out.addrs.insert(s).second) ++direct_kept;
  };
  for (const auto& s : first) {
    if (std::find(direct.begin(), direct.end(), s) != direct.end()) keep(s);
  }
  for (const auto& s : direct) keep(s);

  if (direct_kept < direct.size() || relays_kept < relays) {
    logger(LOG_TARGET)->debug("pairing code carries {} of {} direct addresses and {} of {} relay URLs, the rest "
                              "are left out", direct_kept, direct.size(), relays_kept, relays);
  }
  return out;
}

}  // namespace quorvels
