// A QUIC connection id as a map key: how the path layer routes datagrams.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvels::overlay {

// A connection id as a map key.
struct CidKey {
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  uint8_t len = 0;
  CidKey() = default;
  CidKey(const uint8_t* data, size_t n);
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
  bool operator==(const CidKey& o) const { return len == o.len && bytes == o.bytes; }
};
struct CidKeyHash {
  size_t operator()(const CidKey& k) const noexcept;
};

}  // namespace quorvels::overlay
