// Unsigned LEB128 varints: seven bits per byte, least significant group
// first, the high bit set on every byte but the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.hpp"

namespace quorvels {

// Appends the shortest encoding of `value`.
void varint_append(std::vector<uint8_t>& out, uint64_t value);

// A decoded value and how many bytes it took.
struct VarintRead {
  uint64_t value = 0;
  size_t length = 0;
};

// Decodes a varint of a `bits`-wide value (1 to 64) from the front of
// `bytes`. Longer than shortest encodings are accepted, but never more than
// ceil(bits / 7) bytes, and when all of them are used the last one may carry
// only the bits that remain (16 bits: 3 bytes, last at most 0x03; 32 bits: 5
// bytes, last at most 0x0f; 64 bits: 10 bytes, last at most 0x01). Fails when
// the input ends first or a limit is broken.
Result<VarintRead> varint_decode(std::span<const uint8_t> bytes, unsigned bits);

}  // namespace quorvels
