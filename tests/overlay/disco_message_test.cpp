// The path discovery codec: bodies round-trip, malformed bodies and packets
// are refused (truncated, oversize, tampered, reflected, wrong key), and
// both sides derive the same key.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "overlay/discovery/disco_message.hpp"
#include "relayproto/stun.hpp"

namespace quorvels::overlay {
namespace {

// Equal numbers give equal seeds, so a secret and an id made from the same n belong to one
// endpoint, and runs repeat exactly.
std::array<uint8_t, 32> seed(uint8_t n) {
  std::array<uint8_t, 32> s{};
  s.fill(n);
  return s;
}

SocketAddr v4(uint8_t last, uint16_t port) { return SocketAddr::v4_addr({192, 0, 2, last}, port); }
SocketAddr v6(uint8_t last, uint16_t port) {
  // The twelve bytes not listed are zero, so v6(9, 1) is 2001:db8::9 with port 1.
  std::array<uint8_t, 16> ip{0x20, 0x01, 0x0d, 0xb8};
  ip[15] = last;
  return SocketAddr::v6_addr(ip, port);
}

DiscoTxId tx(uint8_t n) {
  DiscoTxId t{};
  t.fill(n);
  return t;
}

// Two endpoints, each with its secret and its id drawn from the same seed. Members are initialised
// in declaration order, so key has to stay below the secret and the ids it is derived from.
struct Actors {
  DiscoSecret a_secret = disco_secret_from_seed(seed(1));
  DiscoSecret b_secret = disco_secret_from_seed(seed(2));
  EndpointId a = public_key_of(seed(1));
  EndpointId b = public_key_of(seed(2));
  DiscoKey key = *derive_disco_key(a_secret, a, b);
  DiscoNonce nonce{};
};

class DiscoMessageTest : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library is already initialised and -1 on failure, so anything
  // from zero up is a success.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(DiscoMessageTest, BodiesRoundTrip) {
  std::vector<SocketAddr> sixteen;
  // Even entries are IPv4 with the highest port, odd ones IPv6 with ports 1001 to 1015, so one
  // list mixes both address sizes.
  for (uint8_t i = 0; i < 16; ++i) sixteen.push_back(i % 2 ? v6(i, static_cast<uint16_t>(1000 + i)) : v4(i, 65535));
  const std::vector<DiscoMessage> cases = {
      DiscoPing{tx(1)},
      DiscoPong{tx(2), std::nullopt},
      DiscoPong{tx(3), v4(7, 4242)},
      DiscoPong{tx(4), v6(9, 1)},
      DiscoCallMeMaybe{},
      DiscoCallMeMaybe{{v4(1, 80)}},
      DiscoCallMeMaybe{sixteen},
  };
  for (const auto& m : cases) {
    auto body = encode_disco_message(m);
    auto back = decode_disco_message(body);
    // The index printed is the variant alternative, not the position in cases: all three pongs
    // report the same number.
    ASSERT_TRUE(back) << "index " << m.index();
    EXPECT_TRUE(*back == m) << "index " << m.index();
  }
}

TEST_F(DiscoMessageTest, OverlongCandidateListsAreCut) {
  DiscoCallMeMaybe many;
  for (uint8_t i = 0; i < 40; ++i) many.candidates.push_back(v4(i, 9));
  // The cut has to happen while encoding, because the decoder refuses a count above the limit
  // instead of shortening the list.
  auto back = decode_disco_message(encode_disco_message(many));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<DiscoCallMeMaybe>(*back).candidates.size(), MAX_DISCO_CANDIDATES);
}

TEST_F(DiscoMessageTest, MalformedBodiesAreRefused) {
  // Three well-formed bodies; many cases below change just one thing in a copy of them, so a
  // refusal points at that change.
  auto ping = encode_disco_message(DiscoPing{tx(1)});
  auto pong = encode_disco_message(DiscoPong{tx(1), v4(1, 80)});
  auto cmm = encode_disco_message(DiscoCallMeMaybe{{v4(1, 80), v6(2, 443)}});
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  };
  // In a pong the type and transaction id fill bytes 0 to 12, the address family is byte 13 and
  // the port is the last two bytes. In a call-me-maybe byte 1 is the count, so writing 3 or 1
  // there contradicts the two addresses that follow.
  std::vector<Case> cases = {
      {"empty", {}},
      {"unknown type", {0x04, 1, 2, 3}},
      {"type zero", {0x00}},
      {"ping without tx", {0x01}},
      {"ping with a short tx", std::vector<uint8_t>(ping.begin(), ping.end() - 1)},
      {"ping with a trailing byte", [&] { auto b = ping; b.push_back(0); return b; }()},
      {"pong without address", std::vector<uint8_t>(pong.begin(), pong.begin() + 13)},
      {"pong with a short address", std::vector<uint8_t>(pong.begin(), pong.end() - 1)},
      {"pong with family 5", [&] { auto b = pong; b[13] = 5; return b; }()},
      {"pong with port 0", [&] { auto b = pong; b[b.size() - 1] = 0; b[b.size() - 2] = 0; return b; }()},
      {"pong with a trailing byte", [&] { auto b = pong; b.push_back(0); return b; }()},
      {"call-me-maybe without count", {0x03}},
      {"call-me-maybe count above the limit", {0x03, static_cast<uint8_t>(MAX_DISCO_CANDIDATES + 1)}},
      {"call-me-maybe with fewer addresses than counted", [&] { auto b = cmm; b[1] = 3; return b; }()},
      {"call-me-maybe with more addresses than counted", [&] { auto b = cmm; b[1] = 1; return b; }()},
      {"call-me-maybe naming no address", {0x03, 1, 0}},
      {"call-me-maybe cut inside an address", std::vector<uint8_t>(cmm.begin(), cmm.end() - 3)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_disco_message(c.body)) << c.name;
}

TEST_F(DiscoMessageTest, BothSidesDeriveTheSameKeyAndOthersDoNot) {
  Actors x;
  // Each side passes its own secret, its own id and then the peer's id, so the ids arrive in
  // swapped order and must still lead to one key.
  auto from_b = derive_disco_key(x.b_secret, x.b, x.a);
  ASSERT_TRUE(from_b);
  EXPECT_EQ(*from_b, x.key);
  auto c = public_key_of(seed(3));
  auto with_c = derive_disco_key(x.a_secret, x.a, c);
  ASSERT_TRUE(with_c);
  EXPECT_NE(*with_c, x.key);
}

TEST_F(DiscoMessageTest, UnusablePeerIdsGiveNoKey) {
  Actors x;
  EndpointId zero{};        // the identity point: small order
  EndpointId not_point{};   // y = 2 is not on the curve
  not_point.bytes[0] = 2;
  EndpointId high{};
  high.bytes.fill(0xff);
  // Derivation returns an empty result for such an id, so callers with a peer id from outside must
  // test it before dereferencing.
  for (const auto& id : {zero, not_point, high}) EXPECT_FALSE(derive_disco_key(x.a_secret, x.a, id));
}

TEST_F(DiscoMessageTest, SealedPacketsOpenOnlyForTheirReceiverWithTheirKey) {
  Actors x;
  const DiscoMessage m = DiscoPong{tx(5), v4(3, 3478)};
  auto packet = seal_disco_packet(x.key, x.a, x.b, m, x.nonce);
  ASSERT_TRUE(is_disco_packet(packet));
  EXPECT_LE(packet.size(), MAX_DISCO_PACKET);
  // The sender is read without any key, so until the packet opens it is only a claim.
  EXPECT_EQ(disco_sender(packet), x.a);
  auto opened = open_disco_packet(x.key, x.b, packet);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == m);

  // The sender itself cannot open it as if addressed to it...
  EXPECT_FALSE(open_disco_packet(x.key, x.a, packet));
  // ...nor can it be reflected back with the header rewritten to claim B
  // sent it: the ids are authenticated.
  auto reflected = packet;
  // The sender id follows the magic directly, so this overwrites that field and nothing else. Both
  // directions share one key, so only the authenticated ids tell a reflected packet from a genuine
  // one.
  std::copy(x.b.bytes.begin(), x.b.bytes.end(), reflected.begin() + DISCO_MAGIC.size());
  EXPECT_FALSE(open_disco_packet(x.key, x.a, reflected));
  // Another key does not open it.
  auto other = derive_disco_key(x.a_secret, x.a, public_key_of(seed(3)));
  // The receiver is the right one here, which leaves the key as the only reason to refuse.
  EXPECT_FALSE(open_disco_packet(*other, x.b, packet));
}

TEST_F(DiscoMessageTest, EveryTamperedOrTruncatedPacketIsRefused) {
  Actors x;
  DiscoCallMeMaybe cmm;
  for (uint8_t i = 0; i < MAX_DISCO_CANDIDATES; ++i) cmm.candidates.push_back(v6(i, 7000));
  // A ping and a full list of IPv6 candidates cover a short body and a long one.
  for (const DiscoMessage& m : std::vector<DiscoMessage>{DiscoPing{tx(1)}, DiscoMessage{cmm}}) {
    auto packet = seal_disco_packet(x.key, x.a, x.b, m, x.nonce);
    // The untouched packet must open first, or the refusals below would prove nothing.
    ASSERT_TRUE(open_disco_packet(x.key, x.b, packet));
    // Each bit flipped, in every byte, breaks it (the magic, the claimed
    // sender, the nonce, the tag or the body).
    for (size_t i = 0; i < packet.size(); ++i) {
      // The bit runs from 1 to 128; the next shift gives 256, which the cast turns into 0 and so
      // ends the loop.
      for (uint8_t bit = 1; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
        auto t = packet;
        t[i] ^= bit;
        EXPECT_FALSE(open_disco_packet(x.key, x.b, t)) << "byte " << i << " bit " << int(bit);
      }
    }
    // Lengths run from the empty packet to one byte short of the whole.
    for (size_t n = 0; n < packet.size(); ++n) {
      EXPECT_FALSE(open_disco_packet(x.key, x.b, std::span(packet).first(n))) << "cut to " << n;
    }
    auto longer = packet;
    longer.push_back(0);
    EXPECT_FALSE(open_disco_packet(x.key, x.b, longer));
  }
}

TEST_F(DiscoMessageTest, OversizePacketsAreRefusedBeforeOpening) {
  Actors x;
  auto packet = seal_disco_packet(x.key, x.a, x.b, DiscoPing{tx(1)}, x.nonce);
  // One byte over the limit is enough, and the magic and sender at the front are still intact, so
  // the size alone makes disco_sender refuse.
  packet.resize(MAX_DISCO_PACKET + 1, 0);
  EXPECT_FALSE(disco_sender(packet));
  EXPECT_FALSE(open_disco_packet(x.key, x.b, packet));
}

TEST_F(DiscoMessageTest, NeitherQuicNorStunLooksLikeDiscovery) {
  // QUIC sets one of the top two bits of every packet; STUN has the cookie
  // at bytes 4 to 7, of which the magic holds the first two. The magic is
  // neither.
  EXPECT_EQ(DISCO_MAGIC[0] & 0xC0, 0);
  // Six bytes is what lets the comparison below read two bytes from offset 4 and end exactly at
  // the end of the magic.
  static_assert(DISCO_MAGIC.size() == 6);
  const std::array<uint8_t, 2> cookie_start = {0x21, 0x12};
  EXPECT_FALSE(std::equal(cookie_start.begin(), cookie_start.end(), DISCO_MAGIC.begin() + 4));
  relayproto::StunTransactionId id{};
  EXPECT_FALSE(is_disco_packet(relayproto::encode_stun_binding_request(id)));
  const std::vector<uint8_t> long_header = {0xC0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  // A short header has the top bit clear and the next one set, the opposite of the long header's
  // top bit.
  const std::vector<uint8_t> short_header = {0x40, 'Q', 'V', 'D', 'S', 'C', 0, 0};
  EXPECT_FALSE(is_disco_packet(long_header));
  EXPECT_FALSE(is_disco_packet(short_header));
  // Five of the six magic bytes must not match, so a packet shorter than the magic is refused.
  EXPECT_FALSE(is_disco_packet(std::span(DISCO_MAGIC).first(5)));
}

}  // namespace
}  // namespace quorvels::overlay
