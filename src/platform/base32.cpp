/*
 * Converts bytes to base32 text and back. Both directions shift input into the low end of a 32-bit
 * buffer and take out full groups, while a counter tracks the bits still unused. Bits already used
 * stay above those until masked, cast or shifted away. Decoding checks the characters and the
 * length before it builds output.
 */
#include "platform/base32.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

namespace quorvels {

namespace {

constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";

// The 5-bit value of an upper-cased character, or -1.
int symbol_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up: 1 byte needs (8 + 4) / 5 = 2 characters.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(ALPHABET[(buffer >> bits) & 0x1F]);
    }
  }
  // Fills the last group with zeros on the right: 0xFF gives 11111 and then 111, which becomes
  // 11100, so the text is "74".
  if (bits > 0) out.push_back(ALPHABET[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

Result<std::vector<uint8_t>> base32_decode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (symbol_value(text[i]) < 0) {
      return Error(fmt::format("invalid base32 character {} at position {}", describe_char(text[i]), i));
    }
  }
  // Remainders 1, 3 and 6 never come from whole bytes: 2 characters already hold one byte and 4
  // are needed for two.
  switch (text.size() % 8) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 7:
      break;
    default:
      return Error(fmt::format("invalid base32 length {}", text.size()));
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    // The first loop has ruled out -1, which would set every bit of the buffer here.
    buffer = (buffer << 5) | static_cast<uint32_t>(symbol_value(c));
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  // At most 4 bits are left over; they belong to no byte and must be zero.
  if ((buffer & ((uint32_t{1} << bits) - 1)) != 0) return Error("non-zero trailing bits in base32 text");
  return out;
}

}  // namespace quorvels
