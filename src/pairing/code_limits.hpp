// How many addresses one pairing code may make the client use, and the
// host's side of it: a code it prints never names more.
//
// The client sends to every direct address it dials and opens a relay link
// and a directory request to the relays it uses, so without a bound a pasted
// code would decide how much traffic the client's machine sends, and where.
// A code with more addresses still parses in full (the ticket format has no
// limit of its own); the client uses only the first ones (client/dial_addr.hpp).
#pragma once

#include <cstddef>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels {

// Direct addresses: the overlay keeps at most 24 direct candidates a peer,
// so a 25th address would only be sent to once and forgotten.
inline constexpr size_t MAX_CODE_DIRECT_ADDRS = 24;
// Relay URLs: a host names one, its home relay; four leave room for codes
// that name a few relays while each one costs the client at most a TCP (and
// TLS) connection and a directory request.
inline constexpr size_t MAX_CODE_RELAY_URLS = 4;

// The part of the host's current address `current` that goes into its
// pairing code: at most MAX_CODE_RELAY_URLS relay URLs and
// MAX_CODE_DIRECT_ADDRS direct addresses. A code is written in the set's
// order, not in order of preference, so when there are more direct
// addresses (a machine with many interfaces) the host chooses: first the
// addresses of `first` that `current` holds (its public addresses, which a
// client elsewhere needs most), then the others in the set's order. What is
// left out is logged at debug level, as counts.
EndpointAddr pairing_code_addr(const EndpointAddr& current, const std::vector<SocketAddr>& first);

}  // namespace quorvels
