/*
 * Checks lower-case, unpadded base32 in both directions: known vectors, a table of accepted and
 * refused texts with exact messages, and round trips of generated bytes. Encoding gives a string
 * directly, while decoding gives a result that holds either bytes or an error, so the tests assert
 * ok() before they dereference it.
 */
#include "platform/base32.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorvels {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10 test vectors, lower case and without padding.
TEST(Base32, EncodesRfcVectors) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(base32_encode(bytes_of(c.in)), c.out);
    auto back = base32_decode(c.out);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, bytes_of(c.in));
  }
}

TEST(Base32, DecodeTable) {
  struct Case {
    std::string_view text;
    bool ok;
    // The decoded bytes when ok is true, otherwise the complete error message.
    std::string_view bytes_or_error;
  };
  // Each symbol carries five bits. "my" is 01100 11000: the first eight bits are 'f' and the spare
  // bits are 00. "mz" is 01100 11001, which leaves 01 and is refused. Positions in the messages
  // are zero-based byte offsets.
  const Case cases[] = {
      {"MZXW6YTBOI", true, "foobar"},
      {"MzXw6YtBoI", true, "foobar"},
      {"mzxw6ytboi", true, "foobar"},
      {"", true, ""},
      // Lengths modulo 8 of 1, 3 and 6 cannot come from whole bytes.
      {"m", false, "invalid base32 length 1"},
      {"mzx", false, "invalid base32 length 3"},
      {"mzxw6y", false, "invalid base32 length 6"},
      {"mzxw6ytbo", false, "invalid base32 length 9"},
      // Characters outside the alphabet, padding included.
      {"my======", false, "invalid base32 character '=' at position 2"},
      {"m1", false, "invalid base32 character '1' at position 1"},
      {"8y", false, "invalid base32 character '8' at position 0"},
      {"mzx0", false, "invalid base32 character '0' at position 3"},
      {"mz xq", false, "invalid base32 character ' ' at position 2"},
      {"mz\xc3\xa9q", false, "invalid base32 character byte 0xc3 at position 2"},
      // "f" is "my": the last symbol carries two spare bits that must be zero.
      {"mz", false, "non-zero trailing bits in base32 text"},
      {"m7", false, "non-zero trailing bits in base32 text"},
      {"mzxr", false, "non-zero trailing bits in base32 text"},
      {"mzxw7", false, "non-zero trailing bits in base32 text"},
      {"mzxw6yr", false, "non-zero trailing bits in base32 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = base32_decode(c.text);
    // Stops here on a mismatch, before the branches below read a value or an error that the result
    // does not hold.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("decoded") : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, bytes_of(c.bytes_or_error));
    } else {
      EXPECT_EQ(r.error().message(), c.bytes_or_error);
    }
  }
}

TEST(Base32, RoundTripsEveryLength) {
  // The fixed seed makes a failing length repeat with the same bytes.
  std::mt19937 rng(7);
  for (size_t n = 0; n < 80; ++n) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string text = base32_encode(data);
    // Rounds the bit count up to whole symbols: one byte gives 12 / 5 = 2, four give 36 / 5 = 7
    // and five give 44 / 5 = 8.
    EXPECT_EQ(text.size(), (n * 8 + 4) / 5);
    for (char c : text) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << text;
    auto back = base32_decode(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, data);
  }
}

}  // namespace
}  // namespace quorvels
