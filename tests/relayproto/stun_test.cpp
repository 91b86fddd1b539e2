/*
 * Checks the STUN messages used to learn an endpoint's public address, with messages written out
 * as hex text. The published samples fix the byte layout in both directions, and round trips then
 * cover other addresses. Two different filters are tested: the request parser accepts only a
 * complete, exact binding request, while is_stun_message merely decides whether a datagram is STUN
 * at all. Responses must also match the transaction id of the request they answer.
 */
#include "relayproto/stun.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/hex.hpp"

namespace quorvels::relayproto {
namespace {

// For literals known to be good: value() is taken without a look at the result, so text with
// spaces goes through strip() first.
std::vector<uint8_t> hex(std::string_view text) { return hex_decode(text).value(); }

// The sample responses of RFC 5769 (sections 2.2 and 2.3): other attributes
// before and after XOR-MAPPED-ADDRESS.
const StunTransactionId RFC5769_TXID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
// The header's length 0x3c is 60, the sum of the attributes: 16 + 12 + 24 + 8. The first attribute
// gives its length as 0x0b, 11 bytes, but takes 12 with its padding; a parser that steps by 11
// would miss the address behind it.
const char* RFC5769_IPV4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "00200008 0001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
const char* RFC5769_IPV6 =
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c";

std::string strip(const char* s) {
  std::string out;
  for (const char* p = s; *p; ++p) {
    if (*p != ' ') out.push_back(*p);
  }
  return out;
}

TEST(Stun, parses_the_published_sample_responses) {
  auto v4 = parse_stun_binding_response(hex(strip(RFC5769_IPV4)), RFC5769_TXID);
  ASSERT_TRUE(v4.has_value());
  // Port and address are stored XORed with the magic cookie 2112a442: a147 ^ 2112 is 8055, or
  // 32853, and e112a643 ^ 2112a442 is c0000201, or 192.0.2.1.
  EXPECT_EQ(v4->to_string(), "192.0.2.1:32853");
  auto v6 = parse_stun_binding_response(hex(strip(RFC5769_IPV6)), RFC5769_TXID);
  ASSERT_TRUE(v6.has_value());
  // For IPv6 the mask is the cookie followed by the transaction id, 16 bytes together. The first
  // four give 0113a9fa ^ 2112a442 = 20010db8.
  EXPECT_EQ(v6->to_string(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
}

TEST(Stun, response_encodes_the_published_xor_mapped_address) {
  auto mapped = SocketAddr::parse("192.0.2.1:32853").value();
  auto bytes = encode_stun_binding_response(RFC5769_TXID, mapped);
  // The answer holds the address attribute alone, so its length is 4 + 8 = 12, or 0x0c. With an
  // IPv6 address it is 4 + 20 = 24, or 0x18.
  EXPECT_EQ(hex_encode(bytes), "0101000c2112a442b7e7a701bc34d686fa87dfae" "002000080001a147e112a643");
  auto v6 = SocketAddr::parse("[2001:db8:1234:5678:11:2233:4455:6677]:32853").value();
  EXPECT_EQ(hex_encode(encode_stun_binding_response(RFC5769_TXID, v6)),
            "010100182112a442b7e7a701bc34d686fa87dfae" "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9");
}

TEST(Stun, responses_round_trip_and_answer_mapped_v6_as_v4) {
  struct Case {
    const char* addr;
    const char* seen;
  };
  // The last row is an IPv4 address in its IPv6-mapped form, as a dual-stack socket reports an
  // IPv4 peer. It has to come back as plain IPv4, while ::1 stays IPv6.
  const Case cases[] = {
      {"127.0.0.1:1", "127.0.0.1:1"},
      {"203.0.113.9:65535", "203.0.113.9:65535"},
      {"[::1]:3478", "[::1]:3478"},
      {"[::ffff:198.51.100.7]:4000", "198.51.100.7:4000"},
  };
  StunTransactionId txid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (const auto& c : cases) {
    auto bytes = encode_stun_binding_response(txid, SocketAddr::parse(c.addr).value());
    auto got = parse_stun_binding_response(bytes, txid);
    ASSERT_TRUE(got.has_value()) << c.addr;
    EXPECT_EQ(got->to_string(), c.seen);
    StunTransactionId other = txid;
    // One changed bit in the last byte is enough: a response counts only for the request whose id
    // it repeats.
    other[11] ^= 1;
    EXPECT_FALSE(parse_stun_binding_response(bytes, other).has_value()) << "another transaction";
  }
}

TEST(Stun, only_well_formed_binding_requests_are_answered) {
  StunTransactionId txid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto request = encode_stun_binding_request(txid);
  ASSERT_EQ(hex_encode(request), "000100002112a442" "0102030405060708090a0b0c");
  auto parsed = parse_stun_binding_request(request);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, txid);

  struct Case {
    const char* what;
    std::string hex_text;
    bool answered;
  };
  // The datagram must be exactly 20 bytes plus the stated length: the accepted row says 8 and
  // carries 8, and both too little and too much after the header are refused. The last two rows
  // differ from a request only in their type, 0101 and 0011 in place of 0001.
  const Case cases[] = {
      {"with an attribute", "000100082112a442" "0102030405060708090a0b0c" "8022000474657374", true},
      {"empty datagram", "", false},
      {"short header", "000100002112a442" "0102030405060708090a0b", false},
      {"wrong magic cookie", "000100002112a443" "0102030405060708090a0b0c", false},
      {"length not a multiple of four", "000100022112a442" "0102030405060708090a0b0c" "0000", false},
      {"length larger than the datagram", "000100082112a442" "0102030405060708090a0b0c", false},
      {"trailing bytes after the message", "000100002112a442" "0102030405060708090a0b0c" "00000000", false},
      {"leading bits set (not STUN)", "400100002112a442" "0102030405060708090a0b0c", false},
      {"a response, not a request", "010100002112a442" "0102030405060708090a0b0c", false},
      {"a binding indication", "001100002112a442" "0102030405060708090a0b0c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_stun_binding_request(hex(c.hex_text)).has_value(), c.answered) << c.what;
  }
}

// An endpoint's sockets carry QUIC, path discovery and STUN: only STUN's
// own messages may be taken for STUN, whatever the rest of them holds.
TEST(Stun, only_stun_messages_are_taken_for_stun) {
  struct Case {
    const char* what;
    std::string hex_text;
    bool stun;
  };
  // This test is looser than the request parser: the third row states a length of 4 with one byte
  // behind it and still counts as STUN. What decides is a full 20-byte header, two leading zero
  // bits and the cookie. Both QUIC rows have the cookie in place and fail on their first byte, c0
  // or 40; 3f does start with two zero bits, so the last row fails on the cookie.
  const Case cases[] = {
      {"a binding request", "000100002112a442" "0102030405060708090a0b0c", true},
      {"a response with attributes", strip(RFC5769_IPV4), true},
      {"another method, any length", "000300042112a442" "0102030405060708090a0b0c" "00", true},
      {"19 bytes", "000100002112a442" "0102030405060708090a0b", false},
      {"empty", "", false},
      {"another cookie", "000100002112a443" "0102030405060708090a0b0c", false},
      {"a QUIC long header", "c0000001" "2112a442" "0102030405060708090a0b0c", false},
      {"a QUIC short header", "40000000" "2112a442" "0102030405060708090a0b0c", false},
      {"a path discovery packet", "3f5156445343" "0102030405060708090a0b0c0d0e0f10", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stun_message(hex(c.hex_text)), c.stun) << c.what;
  }
}

TEST(Stun, malformed_responses_give_no_address) {
  const char* cases[] = {
      // attribute length runs past the end
      "010100082112a442b7e7a701bc34d686fa87dfae" "00200010" "0001a147",
      // IPv4 family with an IPv6 length
      "010100182112a442b7e7a701bc34d686fa87dfae" "002000140001a1470113a9faa5d3f179bc25f4b5bed2b9d9",
      // no XOR-MAPPED-ADDRESS at all
      "010100102112a442b7e7a701bc34d686fa87dfae" "8022000b7465737420766563746f7220",
      // an error response
      "011100002112a442b7e7a701bc34d686fa87dfae",
  };
  // Each row has the right cookie, transaction id and total length, so it is turned down for the
  // defect noted above it and not for a broken header.
  for (const char* c : cases) EXPECT_FALSE(parse_stun_binding_response(hex(c), RFC5769_TXID).has_value()) << c;
}

}  // namespace
}  // namespace quorvels::relayproto
