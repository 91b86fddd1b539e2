/*
 * Converts endpoint ids between 32 raw bytes and hex, derives them from a seed, and tests whether
 * the bytes encode an Ed25519 curve point. The test does its own arithmetic mod p on five 51-bit
 * limbs. fe_add and fe_sub leave their limbs uncarried while fe_mul carries its result, and
 * comparisons go through fe_to_bytes, which reduces fully. EndpointAddr's two methods sort its
 * addresses by kind.
 */
#include "identity/endpoint_id.hpp"

#include <sodium.h>

#include "platform/hex.hpp"

namespace quorvels {

std::string EndpointId::to_text() const { return hex_encode(bytes); }

// Checks hex and length only, so 64 digits that encode no curve point still pass; is_valid_point
// is the separate test for that.
Result<EndpointId> EndpointId::from_text(std::string_view text) {
  QR_TRY(auto raw, hex_decode(text));
  if (raw.size() != 32) return Error("endpoint id must be 32 bytes");
  EndpointId id;
  std::copy(raw.begin(), raw.end(), id.bytes.begin());
  return id;
}

namespace {

// Field arithmetic mod p = 2^255 - 19 for point decompression (RFC 8032
// section 5.1.3). libsodium's own checks also refuse small-order points,
// which is stricter than "is a point of the curve", so the check is done here.
struct Fe {
  uint64_t v[5];  // radix 2^51
};

constexpr uint64_t MASK51 = (uint64_t{1} << 51) - 1;

Fe fe_from_bytes(const uint8_t* s) {
  auto load = [&](int i) {
    uint64_t r = 0;
    for (int k = 7; k >= 0; --k) r = (r << 8) | s[i + k];
    return r;
  };
  uint8_t t[32];
  std::copy(s, s + 32, t);
  t[31] &= 0x7F;
  s = t;
  Fe f;
  // Limb i starts at bit 51*i. Limb 1 starts at bit 51, which is byte 6 plus 3 bits, hence load(6)
  // >> 3. The last load starts at byte 24 so that its eight bytes end at byte 31.
  f.v[0] = load(0) & MASK51;
  f.v[1] = (load(6) >> 3) & MASK51;
  f.v[2] = (load(12) >> 6) & MASK51;
  f.v[3] = (load(19) >> 1) & MASK51;
  f.v[4] = (load(24) >> 12) & MASK51;
  return f;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // Add 2p first so that limbs never go negative.
  static constexpr uint64_t two_p[5] = {0xFFFFFFFFFFFDA, 0xFFFFFFFFFFFFE, 0xFFFFFFFFFFFFE, 0xFFFFFFFFFFFFE,
                                        0xFFFFFFFFFFFFE};
  Fe r;
  // No limb of b may exceed its two_p limb, or the unsigned subtraction wraps; carried values,
  // below 2^51, meet this.
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + two_p[i] - b.v[i];
  return r;
}

Fe fe_carry(Fe a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= MASK51;
    }
    // The carry out of limb 4 has weight 2^255, which equals 19 mod p, so it re-enters at limb 0.
    // That can overfill limb 0 again, hence the second round.
    a.v[0] += (a.v[4] >> 51) * 19;
    a.v[4] &= MASK51;
  }
  return a;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  __extension__ typedef unsigned __int128 u128;
  u128 t[5] = {};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      u128 p = static_cast<u128>(a.v[i]) * b.v[j];
      int k = i + j;
      if (k >= 5) {
        // Limbs 2 and 4 multiply to weight 2^306 = 2^255 * 2^51, so their product lands in t[1]
        // times 19.
        t[k - 5] += p * 19;
      } else {
        t[k] += p;
      }
    }
  }
  Fe r;
  u128 carry = 0;
  for (int i = 0; i < 5; ++i) {
    t[i] += carry;
    r.v[i] = static_cast<uint64_t>(t[i]) & MASK51;
    carry = t[i] >> 51;
  }
  r.v[0] += static_cast<uint64_t>(carry) * 19;
  return fe_carry(r);
}

// Squares and multiplies from the top bit down: exponent 5, binary 101, goes through base, base^2,
// then base^4 * base.
Fe fe_pow(Fe base, const uint8_t exp_le[32]) {
  Fe r{{1, 0, 0, 0, 0}};
  for (int i = 255; i >= 0; --i) {
    r = fe_mul(r, r);
    if ((exp_le[i / 8] >> (i % 8)) & 1) r = fe_mul(r, base);
  }
  return r;
}

void fe_to_bytes(uint8_t out[32], Fe a) {
  a = fe_carry(a);
  // Reduce fully: subtract p if a >= p.
  uint64_t q = (a.v[0] + 19) >> 51;
  // q ends as 1 exactly when a + 19 reaches 2^255, that is when a >= p. Adding 19 and dropping bit
  // 255 then subtracts p; a = p comes out as 0.
  q = (a.v[1] + q) >> 51;
  q = (a.v[2] + q) >> 51;
  q = (a.v[3] + q) >> 51;
  q = (a.v[4] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= MASK51;
  }
  a.v[4] &= MASK51;
  uint8_t bits[32] = {};
  int bit = 0;
  for (int i = 0; i < 5; ++i) {
    for (int k = 0; k < 51 && bit < 256; ++k, ++bit) {
      if ((a.v[i] >> k) & 1) bits[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    }
  }
  std::copy(bits, bits + 32, out);
}

// Compares the reduced bytes because one value can have several limb forms, such as 0 and p.
bool fe_equal(const Fe& a, const Fe& b) {
  uint8_t x[32], y[32];
  fe_to_bytes(x, a);
  fe_to_bytes(y, b);
  return std::equal(x, x + 32, y);
}

bool fe_is_zero(const Fe& a) { return fe_equal(a, Fe{{0, 0, 0, 0, 0}}); }

}  // namespace

bool EndpointId::is_valid_point() const {
  // y must be canonical (< p).
  const uint8_t* s = bytes.data();
  {
    uint8_t y[32];
    std::copy(s, s + 32, y);
    y[31] &= 0x7F;
    static constexpr uint8_t p[32] = {0xED, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    bool less = false;
    for (int i = 31; i >= 0; --i) {
      if (y[i] < p[i]) {
        less = true;
        break;
      }
      if (y[i] > p[i]) break;
    }
    // y = p gets here with no smaller byte and is refused as a second spelling of 0; p - 1 passes
    // at byte 0, 0xEC against 0xED.
    if (!less) return false;
  }
  const bool sign = (s[31] >> 7) & 1;
  Fe y = fe_from_bytes(s);
  Fe one{{1, 0, 0, 0, 0}};
  // d = -121665/121666 mod p
  static constexpr uint8_t d_bytes[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                          0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                          0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
  Fe d = fe_from_bytes(d_bytes);
  Fe y2 = fe_mul(y, y);
  Fe u = fe_sub(y2, one);                 // y^2 - 1
  Fe v = fe_add(fe_mul(d, y2), one);      // d y^2 + 1
  v = fe_carry(v);
  // x^2 = u / v. The curve has a point exactly when u/v is a square: check
  // Euler's criterion (u v^(p-2))^((p-1)/2) in {0, 1}.
  static constexpr uint8_t p_minus_2[32] = {0xEB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  static constexpr uint8_t half_p_minus_1[32] = {0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F};
  // v^(p-2) is 1/v by Fermat's little theorem. For y = 1, u is 0 and so is x2.
  Fe x2 = fe_mul(u, fe_pow(v, p_minus_2));
  if (fe_is_zero(x2)) {
    // x = 0: valid unless the sign bit asks for the "negative" zero.
    return !sign;
  }
  // x2 is nonzero here, so the power is 1 for a square and p - 1 otherwise.
  Fe legendre = fe_pow(x2, half_p_minus_1);
  return fe_equal(legendre, one);
}

// Copies out the entries of one kind in their order in addrs; with none, the result is empty.
std::vector<RelayUrl> EndpointAddr::relay_urls() const {
  std::vector<RelayUrl> out;
  for (auto& a : addrs) {
    if (auto* r = std::get_if<RelayUrl>(&a)) out.push_back(*r);
  }
  return out;
}

std::vector<SocketAddr> EndpointAddr::direct_addrs() const {
  std::vector<SocketAddr> out;
  for (auto& a : addrs) {
    if (auto* s = std::get_if<SocketAddr>(&a)) out.push_back(*s);
  }
  return out;
}

EndpointId public_key_of(const std::array<uint8_t, 32>& seed) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  // libsodium's secret key contains the seed, so this stack copy is wiped once the public key is
  // made.
  sodium_memzero(sk, sizeof sk);
  EndpointId id;
  std::copy(pk, pk + 32, id.bytes.begin());
  return id;
}

}  // namespace quorvels
