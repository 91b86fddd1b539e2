#include "identity/endpoint_id.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/hex.hpp"

namespace quorvels {
namespace {

// A deliberately plain reference for "32 bytes decode to a point of
// edwards25519" (RFC 8032 section 5.1.3): 256-bit numbers as four 64-bit
// limbs, multiplication by shift-and-add, everything reduced mod p at every
// step. Slow, but easy to check by eye and independent of the code under
// test (it even derives d itself).
using U256 = std::array<uint64_t, 4>;  // least significant limb first

const U256 P = {0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull};

bool less(const U256& a, const U256& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

U256 sub_raw(const U256& a, const U256& b) {
  U256 r;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t t = a[i] - b[i] - borrow;
    borrow = (a[i] < b[i] || (a[i] == b[i] && borrow)) ? 1 : 0;
    r[i] = t;
  }
  return r;
}

// a + b mod p for a, b < p (the sum fits in 256 bits since p < 2^255).
U256 add_mod(const U256& a, const U256& b) {
  U256 r;
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t t = a[i] + carry;
    const uint64_t c1 = t < carry ? 1 : 0;
    r[i] = t + b[i];
    carry = c1 + (r[i] < b[i] ? 1 : 0);
  }
  if (!less(r, P)) r = sub_raw(r, P);
  return r;
}

// a - b mod p for a, b < p.
U256 sub_mod(const U256& a, const U256& b) { return less(a, b) ? add_mod(a, sub_raw(P, b)) : sub_raw(a, b); }

U256 mul_mod(const U256& a, const U256& b) {
  U256 r{};
  for (int bit = 255; bit >= 0; --bit) {
    r = add_mod(r, r);
    if ((b[bit / 64] >> (bit % 64)) & 1) r = add_mod(r, a);
  }
  return r;
}

U256 pow_mod(const U256& a, const U256& e) {
  U256 r{1, 0, 0, 0};
  for (int bit = 255; bit >= 0; --bit) {
    r = mul_mod(r, r);
    if ((e[bit / 64] >> (bit % 64)) & 1) r = mul_mod(r, a);
  }
  return r;
}

bool reference_is_point(const std::array<uint8_t, 32>& s) {
  U256 y{};
  for (int i = 0; i < 32; ++i) y[i / 8] |= static_cast<uint64_t>(i == 31 ? s[i] & 0x7F : s[i]) << (8 * (i % 8));
  const bool sign = s[31] >> 7;
  if (!less(y, P)) return false;  // non-canonical y
  const U256 one{1, 0, 0, 0};
  const U256 p_minus_2 = sub_raw(P, {2, 0, 0, 0});
  // d = -121665 / 121666
  static const U256 d = sub_mod({}, mul_mod({121665, 0, 0, 0}, pow_mod({121666, 0, 0, 0}, p_minus_2)));
  const U256 y2 = mul_mod(y, y);
  const U256 u = sub_mod(y2, one);
  const U256 v = add_mod(mul_mod(d, y2), one);
  const U256 x2 = mul_mod(u, pow_mod(v, p_minus_2));
  if (x2 == U256{}) return !sign;  // x = 0 has no negative twin
  U256 half = sub_raw(P, one);     // (p - 1) / 2
  for (int i = 0; i < 4; ++i) half[i] = (half[i] >> 1) | (i < 3 ? half[i + 1] << 63 : 0);
  return pow_mod(x2, half) == one;  // Euler's criterion: x2 is a square
}

EndpointId id_of_hex(std::string_view text) {
  auto r = EndpointId::from_text(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : EndpointId{};
}

class EndpointIdPoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(EndpointIdPoint, KnownEncodings) {
  struct Case {
    const char* what;
    const char* hex;
    bool valid;
  };
  const Case cases[] = {
      {"identity (y = 1, x = 0), small order",
       "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 1 with the sign bit: x = 0 has no negative",
       "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = p - 1 (x = 0, order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p - 1 with the sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = 0 (order 4)", "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 0, other sign (order 4)", "0000000000000000000000000000000000000000000000000000000000000080", true},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
      {"order 8, other sign", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},
      {"y = p, non-canonical 0", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1, non-canonical 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1, non-canonical", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const EndpointId id = id_of_hex(c.hex);
    EXPECT_EQ(reference_is_point(id.bytes), c.valid) << "reference disagrees with the table";
    EXPECT_EQ(id.is_valid_point(), c.valid);
  }
}

TEST_F(EndpointIdPoint, LibsodiumPublicKeysAreValid) {
  for (int i = 0; i < 256; ++i) {
    std::array<uint8_t, 32> seed;
    randombytes_buf(seed.data(), seed.size());
    const EndpointId id = public_key_of(seed);
    ASSERT_TRUE(id.is_valid_point()) << id.to_text();
    // Sanity: libsodium's own (stricter) check agrees for real keys.
    ASSERT_EQ(crypto_core_ed25519_is_valid_point(id.bytes.data()), 1) << id.to_text();
  }
}

TEST_F(EndpointIdPoint, AgreesWithReferenceOnRandomStrings) {
  std::mt19937_64 rng(20240611);
  int valid = 0;
  constexpr int N = 400;
  for (int i = 0; i < N; ++i) {
    EndpointId id;
    for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
    // Also probe y values at the top of the range, where canonical and
    // non-canonical encodings meet.
    if (i % 10 == 0) {
      std::fill(id.bytes.begin() + 1, id.bytes.end() - 1, 0xFF);
      id.bytes[31] |= 0x7F;
    }
    const bool expected = reference_is_point(id.bytes);
    ASSERT_EQ(id.is_valid_point(), expected) << id.to_text();
    // libsodium is stricter (no small order), never looser.
    if (crypto_core_ed25519_is_valid_point(id.bytes.data()) == 1) {
      ASSERT_TRUE(expected) << id.to_text();
    }
    valid += expected ? 1 : 0;
  }
  // About half of all y values have a matching x; make sure both sides were
  // exercised.
  EXPECT_GT(valid, N / 4);
  EXPECT_LT(valid, 3 * N / 4);
}

// The set's order is the order in which tickets write addresses: relay URLs
// by bytes (prefix first), then IPv4 before IPv6, address bytes then port,
// then custom addresses by transport id, short before long, then data.
TEST(TransportAddrOrder, MatchesTicketOrder) {
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return TransportAddr(SocketAddr::v4_addr({a, b, c, d}, port));
  };
  auto v6 = [](uint8_t first, uint8_t last, uint16_t port) {
    std::array<uint8_t, 16> ip{};
    ip[0] = first;
    ip[15] = last;
    return TransportAddr(SocketAddr::v6_addr(ip, port));
  };
  auto custom = [](uint64_t id, bool long_form, std::vector<uint8_t> data) {
    return TransportAddr(CustomAddr{id, long_form, std::move(data)});
  };
  const std::vector<TransportAddr> ascending = {
      RelayUrl{"http://a/"},
      RelayUrl{"http://a/b"},
      RelayUrl{"https://a/"},
      RelayUrl{"https://a/z"},
      RelayUrl{"https://a/\xc3\xa9"},  // bytes compare unsigned: 0xc3 > 'z'
      v4(1, 2, 3, 4, 443),
      v4(1, 2, 3, 4, 8080),
      v4(1, 2, 3, 5, 1),
      v4(255, 0, 0, 0, 0),
      v6(0, 0, 0),
      v6(0, 1, 0),
      v6(0xff, 0, 0),
      custom(0, false, {}),
      custom(0, false, {0x01}),
      custom(0, false, {0xff}),
      custom(0, false, {0xff, 0x00}),
      custom(0, true, {}),
      custom(1, false, {}),
      custom(UINT64_MAX, false, {}),
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(testing::Message() << i << " vs " << j);
      EXPECT_EQ(ascending[i] < ascending[j], i < j);
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
    }
  }
  std::vector<TransportAddr> shuffled = ascending;
  shuffled.insert(shuffled.end(), ascending.begin(), ascending.end());  // exact duplicates
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  const std::set<TransportAddr> set(shuffled.begin(), shuffled.end());
  EXPECT_TRUE(std::equal(set.begin(), set.end(), ascending.begin(), ascending.end()));
}

TEST(EndpointId, TextFormIsLowerCaseHex) {
  const EndpointId id = id_of_hex("ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789");
  EXPECT_EQ(id.to_text(), "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_FALSE(EndpointId::from_text("abcd").ok());
  EXPECT_FALSE(EndpointId::from_text(std::string(64, 'g')).ok());
}

}  // namespace
}  // namespace quorvels
