// A QUIC packet of a version nobody speaks, which an endpoint answers at
// once with a version negotiation to wherever it came from. Sent behind
// other packets on the same way (one UDP socket to one endpoint socket, or
// one relay link), its answer comes back behind whatever the endpoint sent
// that way while it handled them: a test that has the answer knows that
// what came before it is all there is, without waiting real time.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <span>
#include <vector>

namespace quorvels::test_support {

// A long header with version 0x1a2a3a4a, padded to the smallest size that
// is answered (RFC 9000, 14.1).
inline std::vector<uint8_t> unknown_version_packet() {
  std::vector<uint8_t> p(1200, 0);
  p[0] = 0xc0;
  p[1] = 0x1a;
  p[2] = 0x2a;
  p[3] = 0x3a;
  p[4] = 0x4a;
  p[5] = 8;  // destination connection id: 8 bytes
  randombytes_buf(p.data() + 6, 8);
  p[14] = 8;  // source connection id: 8 bytes
  randombytes_buf(p.data() + 15, 8);
  return p;
}

inline bool is_version_negotiation(std::span<const uint8_t> p) {
  return p.size() >= 5 && (p[0] & 0x80) != 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
}

}  // namespace quorvels::test_support
