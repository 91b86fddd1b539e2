// Relay path addresses: the made-up address under which a peer reached
// through a relay is known to QUIC, to path discovery and to the path
// layer. Each is an IPv6 address in 100::/64 (the discard-only prefix of
// RFC 6666) with port 0, its last four bytes the path's index plus one. No
// datagram is ever sent to one, and datagrams from port 0 are dropped, so
// they never stand for a real source. The relay paths (relay_paths.hpp) hand
// out the indexes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "platform/bytes.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels::overlay {

inline bool is_relay_path(const SocketAddr& addr) {
  if (!addr.v6 || addr.port != 0 || addr.ip[0] != 0x01) return false;
  return std::all_of(addr.ip.begin() + 1, addr.ip.begin() + 8, [](uint8_t b) { return b == 0; });
}

// The relay path address of index `index`.
inline SocketAddr relay_path_addr(uint32_t index) {
  std::array<uint8_t, 16> ip{};
  ip[0] = 0x01;
  store_u32(ip.data() + 12, index + 1);
  return SocketAddr::v6_addr(ip, 0);
}

// The index of a relay path address; nothing for other addresses.
inline std::optional<uint32_t> relay_path_index(const SocketAddr& addr) {
  if (!is_relay_path(addr)) return std::nullopt;
  if (addr.ip[8] || addr.ip[9] || addr.ip[10] || addr.ip[11]) return std::nullopt;
  const uint32_t n = get_u32(addr.ip.data() + 12);
  if (n == 0) return std::nullopt;
  return n - 1;
}

}  // namespace quorvels::overlay
