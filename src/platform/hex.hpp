// Hexadecimal text: lower case out, either case in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quorvels {

std::string hex_encode(std::span<const uint8_t> bytes);

// Fails on an odd length ("odd number of digits") or on the first character
// that is not a digit ("invalid character 'z' at position 3").
Result<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace quorvels
