// Base32 text (RFC 4648 standard alphabet, no padding): lower case out, either
// case in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quorvels {

// Encodes `bytes` as ceil(8 * n / 5) characters from a-z and 2-7, without
// padding.
std::string base32_encode(std::span<const uint8_t> bytes);

// Decodes text after turning ASCII letters to upper case. Only A-Z and 2-7 are
// accepted ("=" is not); the length modulo 8 must be 0, 2, 4, 5 or 7 and the
// unused low bits of the last character must be zero. The error names the
// first invalid character and its position, a bad length, or non-zero
// trailing bits. Never allocates more than the input's size.
Result<std::vector<uint8_t>> base32_decode(std::string_view text);

}  // namespace quorvels
