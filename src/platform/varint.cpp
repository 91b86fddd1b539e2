#include "platform/varint.hpp"

#include <fmt/format.h>

namespace quorvels {

void varint_append(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

Result<VarintRead> varint_decode(std::span<const uint8_t> bytes, unsigned bits) {
  const size_t most_bytes = (bits + 6) / 7;
  // Bits that the last of `most_bytes` bytes may still carry: 1 to 7.
  const unsigned last_bits = bits - 7 * static_cast<unsigned>(most_bytes - 1);
  const uint8_t last_max = static_cast<uint8_t>((1u << last_bits) - 1);
  uint64_t value = 0;
  for (size_t i = 0; i < most_bytes; ++i) {
    if (i >= bytes.size()) return Error("varint is truncated");
    const uint8_t b = bytes[i];
    if (i + 1 == most_bytes && b > last_max) {
      return Error(fmt::format("varint does not fit in {} bits", bits));
    }
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return VarintRead{value, i + 1};
  }
  // Unreachable: the last allowed byte has no continuation bit (checked above).
  return Error(fmt::format("varint does not fit in {} bits", bits));
}

}  // namespace quorvels
