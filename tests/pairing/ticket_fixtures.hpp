// Building blocks for pairing tests: a valid endpoint id and a small builder
// for hand-written ticket bytes.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/varint.hpp"

namespace quorvels::fixtures {

// The public key of a fixed seed: a valid Ed25519 point.
inline EndpointId test_id(uint8_t seed_byte = 1) {
  std::array<uint8_t, 32> seed;
  seed.fill(seed_byte);
  return public_key_of(seed);
}

// y = 2 has no matching x on edwards25519.
inline EndpointId not_a_point() {
  EndpointId id;
  id.bytes[0] = 2;
  return id;
}

// Ticket bytes written field by field, exactly as given.
struct TicketBytes {
  std::vector<uint8_t> bytes;

  TicketBytes& v(uint64_t value) {
    varint_append(bytes, value);
    return *this;
  }
  TicketBytes& raw(std::initializer_list<uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  TicketBytes& raw(std::span<const uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  TicketBytes& text(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  TicketBytes& id(const EndpointId& e) { return raw(std::span<const uint8_t>(e.bytes)); }
  TicketBytes& zeros(size_t n) {
    bytes.resize(bytes.size() + n, 0);
    return *this;
  }
};

}  // namespace quorvels::fixtures
