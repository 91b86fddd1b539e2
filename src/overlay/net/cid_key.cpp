#include "overlay/net/cid_key.hpp"

#include <algorithm>
#include <cstring>

namespace quorvels::overlay {

CidKey::CidKey(const uint8_t* data, size_t n) {
  len = static_cast<uint8_t>(std::min(n, bytes.size()));
  std::memcpy(bytes.data(), data, len);
}

size_t CidKeyHash::operator()(const CidKey& k) const noexcept {
  // Connection ids are random: their first bytes hash well enough.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < k.len; ++i) h = (h ^ k.bytes[i]) * 1099511628211ull;
  return static_cast<size_t>(h);
}

}  // namespace quorvels::overlay
