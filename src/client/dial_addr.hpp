// What the client dials of the host address a pairing code gave it.
//
// Whoever wrote the code decides what it names, and the dial sends to every
// direct address and opens a link and a directory request to the relays it
// names; so only the first MAX_CODE_DIRECT_ADDRS direct addresses and
// MAX_CODE_RELAY_URLS relays (pairing/code_limits.hpp) are used, whatever
// the code holds.
#pragma once

#include <cstddef>

#include "identity/endpoint_id.hpp"

namespace quorvels {

struct DialAddr {
  // The id and the addresses to dial.
  EndpointAddr addr;
  // How many direct addresses and relay URLs the code held.
  size_t direct_in_code = 0;
  size_t relays_in_code = 0;
  // How many of them `addr` holds.
  size_t direct_used = 0;
  size_t relays_used = 0;

  bool trimmed() const { return direct_used < direct_in_code || relays_used < relays_in_code; }
};

// The address to dial for `from_code`, taken in its order (the set's order,
// in which every code is written): the relay URLs usable as relays, one per
// relay (URLs that differ only after the origin name the same one), up to
// MAX_CODE_RELAY_URLS; the direct addresses at which a peer can be (not port
// 0, not an unspecified or multicast address), one per destination (an
// IPv4-mapped IPv6 address is the IPv4 address), up to
// MAX_CODE_DIRECT_ADDRS. Custom addresses are left out: nothing dials them.
DialAddr dial_addr_from_code(const EndpointAddr& from_code);

}  // namespace quorvels
