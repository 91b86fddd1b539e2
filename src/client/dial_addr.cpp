#include "client/dial_addr.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "overlay/dial/relay_url.hpp"
#include "pairing/code_limits.hpp"

namespace quorvels {

namespace {

bool is_v4_mapped(const SocketAddr& a) {
  return a.v6 && std::all_of(a.ip.begin(), a.ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         a.ip[10] == 0xff && a.ip[11] == 0xff;
}

// The destination a datagram to `a` goes to: the IPv4 address when `a` is
// IPv4-mapped.
SocketAddr destination(const SocketAddr& a) {
  if (!is_v4_mapped(a)) return a;
  return SocketAddr::v4_addr({a.ip[12], a.ip[13], a.ip[14], a.ip[15]}, a.port);
}

// False for what no peer can be reached at: port 0, the unspecified address
// (which reaches this machine itself) and multicast addresses.
bool can_be_peer(const SocketAddr& d) {
  if (d.port == 0) return false;
  const size_t n = d.v6 ? 16 : 4;
  if (std::all_of(d.ip.begin(), d.ip.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t b) { return b == 0; })) {
    return false;
  }
  return d.v6 ? d.ip[0] != 0xff : (d.ip[0] & 0xf0) != 0xe0;
}

}  // namespace

DialAddr dial_addr_from_code(const EndpointAddr& from_code) {
  DialAddr out;
  out.addr.id = from_code.id;
  std::vector<std::string> relays;
  std::vector<SocketAddr> destinations;
  for (const auto& a : from_code.addrs) {
    if (const auto* relay = std::get_if<RelayUrl>(&a)) {
      ++out.relays_in_code;
      if (relays.size() == MAX_CODE_RELAY_URLS) continue;
      auto normal = overlay::normalise_relay_url(relay->url);
      if (!normal || std::find(relays.begin(), relays.end(), *normal) != relays.end()) continue;
      relays.push_back(*normal);
      out.addr.addrs.insert(RelayUrl{std::move(*normal)});
    } else if (const auto* ip = std::get_if<SocketAddr>(&a)) {
      ++out.direct_in_code;
      if (destinations.size() == MAX_CODE_DIRECT_ADDRS) continue;
      const SocketAddr d = destination(*ip);
      if (!can_be_peer(d) || std::find(destinations.begin(), destinations.end(), d) != destinations.end()) continue;
      destinations.push_back(d);
      out.addr.addrs.insert(*ip);
    }
  }
  out.relays_used = relays.size();
  out.direct_used = destinations.size();
  return out;
}

}  // namespace quorvels
