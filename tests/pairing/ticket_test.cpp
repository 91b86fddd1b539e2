/*
 * Pins down the binary ticket layout and its text form, in both directions. Expected bytes are
 * spelled out field by field with the fixture builder, so an encoder and decoder that share the
 * same mistake still fail. A ticket is a format number, a 32-byte id, an address count and then
 * the addresses, with most numbers written as varints of seven bits per byte, lowest bits first.
 * The decoding table also bounds memory use, since lengths and counts come from the input and can
 * be far larger than it.
 */
#include "pairing/ticket.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "allocation_probe.hpp"
#include "platform/varint.hpp"
#include "support/error_text.hpp"
#include "ticket_fixtures.hpp"

namespace quorvels {
namespace {

using fixtures::AllocationProbe;
using fixtures::TicketBytes;
using fixtures::test_id;

// The exact bytes of a ticket with one address of every kind, in set order.
TEST(Ticket, EncodesEveryKindExactly) {
  // Addresses are inserted in the reverse of the expected output order, so the match below depends
  // on the set sorting them and not on insertion order.
  EndpointAddr addr{test_id(), {}};
  addr.addrs.insert(CustomAddr{300, true, {0xCC}});
  addr.addrs.insert(CustomAddr{5, false, {0xAA, 0xBB}});
  addr.addrs.insert(SocketAddr::v6_addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7));
  addr.addrs.insert(SocketAddr::v4_addr({1, 2, 3, 4}, 443));
  addr.addrs.insert(RelayUrl{"https://r.example/"});

  // Each address starts with its kind: 0 relay, 1 IP, 2 custom. Port 443 becomes BB 03, since 443
  // = 3 * 128 + 59 and 59 gets the continuation bit; id 300 becomes AC 02 in the same way. The
  // short custom form has a length byte and a fixed 30-byte field, so two data bytes are followed
  // by 28 zeros. The long form has a varint length and no filling.
  const TicketBytes expected = TicketBytes()
                                   .v(0)
                                   .id(test_id())
                                   .v(5)
                                   .v(0).v(18).text("https://r.example/")
                                   .v(1).v(0).raw({1, 2, 3, 4}).raw({0xBB, 0x03})
                                   .v(1).v(1).raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).v(7)
                                   .v(2).v(5).v(0).raw({2, 0xAA, 0xBB}).zeros(28)
                                   .v(2).raw({0xAC, 0x02}).v(1).v(1).raw({0xCC});
  EXPECT_EQ(encode_ticket_bytes(addr), expected.bytes);
}

TEST(Ticket, EmptyAddressIs34BytesAnd55Characters) {
  const EndpointAddr addr{test_id(), {}};
  EXPECT_EQ(encode_ticket_bytes(addr).size(), 34u);
  // The text form is the word endpoint followed directly by the base32 body. The 34 bytes hold 272
  // bits, which need 55 characters with three bits to spare.
  const std::string text = encode_ticket_text(addr);
  EXPECT_EQ(text.substr(0, 8), "endpoint");
  EXPECT_EQ(text.size(), 8u + 55u);
  auto back = decode_ticket_text(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, addr);
}

using test_support::chain_text;

TEST(Ticket, DecodeBytesTable) {
  // Writes everything up to and including the count, which is not checked against what a case
  // appends.
  const auto head = [](uint64_t count) { return TicketBytes().v(0).id(test_id()).v(count); };
  std::array<uint8_t, 16> v6_one{};
  v6_one[15] = 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Empty when the bytes must decode; otherwise a piece of the error chain.
    std::string error;
    // Listed in set order and without duplicates, because the result is compared in iteration
    // order. A case that must decode and leaves this out expects no addresses.
    std::vector<TransportAddr> addrs = {};
  };
  // Varints are limited by the width of their field: five bytes for the format and kind, three for
  // a port, ten for 64-bit values. Padding with 80 bytes is accepted within that limit, so five
  // bytes meaning 0 pass and six fail. FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535, the
  // highest port, and a last byte of 04 goes beyond it. The short custom form with length 31 is
  // given 31 bytes, so the failure comes from the 30-byte limit and not from missing input.
  const Case cases[] = {
      {"no addresses", head(0).bytes, ""},
      {"bytes after the last address are ignored", head(0).raw({0xFF, 0xFF, 0x07}).bytes, ""},
      {"longer format varint", TicketBytes().raw({0x80, 0x80, 0x80, 0x80, 0x00}).id(test_id()).v(0).bytes, ""},
      {"format varint of six bytes", TicketBytes().raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}).id(test_id()).v(0).bytes,
       "invalid ticket format"},
      {"empty", {}, "invalid ticket format: varint is truncated"},
      {"format 1", TicketBytes().v(1).id(test_id()).v(0).bytes, "unsupported ticket format 1"},
      {"short id", TicketBytes().v(0).raw({1, 2, 3}).bytes, "endpoint id needs 32 bytes but only 3 remain"},
      {"id not on the curve", TicketBytes().v(0).id(fixtures::not_a_point()).v(0).bytes,
       "endpoint id is not a valid Ed25519 public key"},
      {"missing count", TicketBytes().v(0).id(test_id()).bytes, "invalid address count"},
      {"count 2, one address", head(2).v(1).v(0).raw({1, 2, 3, 4}).v(80).bytes,
       "invalid transport address 2 of 2: invalid address kind: varint is truncated"},
      {"count of 2^64 - 1, no addresses", head(UINT64_MAX).bytes, "invalid transport address 1 of"},
      {"count of 2^64 - 1, addresses run out", head(UINT64_MAX).v(1).v(0).raw({1, 2, 3, 4}).v(80).bytes,
       "invalid transport address 2 of"},
      {"unknown kind", head(1).v(3).bytes, "unknown address kind 3"},
      {"kind in five bytes", head(1).raw({0x81, 0x80, 0x80, 0x80, 0x00}).v(0).raw({1, 2, 3, 4}).v(80).bytes, "",
       {SocketAddr::v4_addr({1, 2, 3, 4}, 80)}},
      {"kind beyond 32 bits", head(1).raw({0x80, 0x80, 0x80, 0x80, 0x10}).bytes, "invalid address kind"},
      {"relay URL", head(1).v(0).v(18).text("https://r.example/").bytes, "", {RelayUrl{"https://r.example/"}}},
      {"relay URL is normalised", head(1).v(0).v(17).text("HTTPS://R.Example").bytes, "",
       {RelayUrl{"https://r.example/"}}},
      {"same relay URL twice",
       head(2).v(0).v(18).text("https://r.example/").v(0).v(18).text("https://r.example/").bytes, "",
       {RelayUrl{"https://r.example/"}}},
      {"relay URL twice after normalising",
       head(2).v(0).v(18).text("https://r.example/").v(0).v(17).text("https://R.EXAMPLE").bytes, "",
       {RelayUrl{"https://r.example/"}}},
      {"relay URL length beyond the input", head(1).v(0).v(uint64_t{1} << 62).text("https://r/").bytes,
       "relay URL needs 4611686018427387904 bytes but only 10 remain"},
      {"relay URL length varint too long", head(1).v(0).raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}).bytes,
       "invalid relay URL length: varint does not fit in 64 bits"},
      {"relay URL not UTF-8", head(1).v(0).v(10).text("https://\xff/").bytes, "relay URL is not valid UTF-8"},
      {"relay URL with a lone surrogate", head(1).v(0).v(13).text("https://\xed\xa0\x80/a").bytes,
       "relay URL is not valid UTF-8"},
      {"relay URL not a URL", head(1).v(0).v(9).text("not a url").bytes, "relay URL is not a valid URL"},
      {"empty relay URL", head(1).v(0).v(0).bytes, "relay URL is not a valid URL"},
      {"IPv4", head(1).v(1).v(0).raw({10, 0, 0, 1}).raw({0xFF, 0xFF, 0x03}).bytes, "",
       {SocketAddr::v4_addr({10, 0, 0, 1}, 65535)}},
      {"IPv6", head(1).v(1).v(1).raw(v6_one).v(7).bytes, "", {SocketAddr::v6_addr(v6_one, 7)}},
      {"port beyond 16 bits", head(1).v(1).v(0).raw({10, 0, 0, 1}).raw({0xFF, 0xFF, 0x04}).bytes, "invalid port"},
      {"port in four bytes", head(1).v(1).v(0).raw({10, 0, 0, 1}).raw({0x80, 0x80, 0x80, 0x00}).bytes, "invalid port"},
      {"unknown IP family", head(1).v(1).v(2).raw(v6_one).v(7).bytes, "unknown IP family 2"},
      {"IPv6 cut short", head(1).v(1).v(1).raw({0, 0, 0, 0}).bytes, "IPv6 address needs 16 bytes but only 4 remain"},
      {"IPv4 without port", head(1).v(1).v(0).raw({10, 0, 0, 1}).bytes, "invalid port: varint is truncated"},
      {"custom short form", head(1).v(2).v(9).v(0).raw({3, 7, 8, 9}).zeros(27).bytes, "",
       {CustomAddr{9, false, {7, 8, 9}}}},
      {"custom short form, full field", head(1).v(2).v(9).v(0).raw({30}).raw(std::vector<uint8_t>(30, 0x5A)).bytes, "",
       {CustomAddr{9, false, std::vector<uint8_t>(30, 0x5A)}}},
      {"custom short form, bytes past n are not data", head(1).v(2).v(9).v(0).raw({1, 7, 8, 9}).zeros(27).bytes, "",
       {CustomAddr{9, false, {7}}}},
      {"custom short form, n of 31", head(1).v(2).v(9).v(0).raw({31}).zeros(31).bytes,
       "custom data length 31 exceeds 30"},
      {"custom short form, field cut short", head(1).v(2).v(9).v(0).raw({2, 7, 8}).bytes,
       "custom data needs 30 bytes but only 2 remain"},
      {"custom long form", head(1).v(2).v(UINT64_MAX).v(1).v(2).raw({7, 8}).bytes, "",
       {CustomAddr{UINT64_MAX, true, {7, 8}}}},
      {"custom long form, empty", head(1).v(2).v(0).v(1).v(0).bytes, "", {CustomAddr{0, true, {}}}},
      {"custom long form, length beyond the input", head(1).v(2).v(0).v(1).v(UINT64_MAX).raw({1}).bytes,
       "custom data needs 18446744073709551615 bytes but only 1 remain"},
      {"custom unknown form", head(1).v(2).v(0).v(2).bytes, "unknown custom data form 2"},
      {"custom transport id beyond 64 bits",
       head(1).v(2).raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}).v(1).v(0).bytes,
       "invalid custom transport id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up just before decoding and read right after it, before any error text is built for the
    // later checks. The 1024 bytes of slack leave room for small fixed allocations, while a buffer
    // sized from a claimed length such as 2^62 would exceed the limit at once.
    AllocationProbe probe;
    auto r = decode_ticket_bytes(c.bytes);
    // Nothing claimed by the input is allocated beyond what the input holds.
    EXPECT_LT(probe.largest(), 1024 + c.bytes.size());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << chain_text(r.error());
      EXPECT_EQ(r->id, test_id());
      // With both end iterators given, std::equal also compares the lengths, so a missing or
      // additional address fails too.
      EXPECT_TRUE(std::equal(r->addrs.begin(), r->addrs.end(), c.addrs.begin(), c.addrs.end()));
    } else {
      ASSERT_FALSE(r.ok());
      // A piece is enough because the table names the innermost problem in some rows and an outer
      // message or several joined levels in others.
      EXPECT_NE(chain_text(r.error()).find(c.error), std::string::npos) << chain_text(r.error());
    }
  }
}

// Order and uniqueness are properties of the set, not demands on the input. Four entries are read,
// one of them a repeat, and three remain; encoding the result then gives a count of 3.
TEST(Ticket, ReaderAcceptsAnyOrder) {
  // Written in reverse of the set order, with a duplicate.
  const TicketBytes bytes = TicketBytes()
                                .v(0)
                                .id(test_id())
                                .v(4)
                                .v(2).v(1).v(1).v(0)
                                .v(1).v(0).raw({9, 9, 9, 9}).v(1)
                                .v(0).v(10).text("http://b/x")
                                .v(1).v(0).raw({9, 9, 9, 9}).v(1);
  auto r = decode_ticket_bytes(bytes.bytes);
  ASSERT_TRUE(r.ok()) << chain_text(r.error());
  // The relay comes first, then the IP address, then the custom one, although the input held the
  // custom address first.
  const std::vector<TransportAddr> expected = {RelayUrl{"http://b/x"}, SocketAddr::v4_addr({9, 9, 9, 9}, 1),
                                               CustomAddr{1, true, {}}};
  EXPECT_TRUE(std::equal(r->addrs.begin(), r->addrs.end(), expected.begin(), expected.end()));
  // Written back, it comes out in set order.
  const TicketBytes canonical = TicketBytes()
                                    .v(0)
                                    .id(test_id())
                                    .v(3)
                                    .v(0).v(10).text("http://b/x")
                                    .v(1).v(0).raw({9, 9, 9, 9}).v(1)
                                    .v(2).v(1).v(1).v(0);
  // The input bytes are deliberately not reproduced: decoding and encoding again changes both the
  // order and the count.
  EXPECT_EQ(encode_ticket_bytes(*r), canonical.bytes);
}

// The flag false asks for the short form, whose field ends at 30 bytes. With 31 bytes the encoder
// has to use the long form instead, so the address comes back with the flag true and is not equal
// to the one put in. The data itself must survive whole.
TEST(Ticket, ShortFormTooLongForItsFieldIsWrittenLong) {
  EndpointAddr addr{test_id(), {CustomAddr{4, false, std::vector<uint8_t>(31, 1)}}};
  auto r = decode_ticket_bytes(encode_ticket_bytes(addr));
  ASSERT_TRUE(r.ok()) << chain_text(r.error());
  const std::vector<TransportAddr> expected = {CustomAddr{4, true, std::vector<uint8_t>(31, 1)}};
  EXPECT_TRUE(std::equal(r->addrs.begin(), r->addrs.end(), expected.begin(), expected.end()));
}

TEST(Ticket, TextErrorsNameTheKindOfProblem) {
  // Eight prefix characters and a 55-character body; the cases below damage one or the other.
  const std::string good = encode_ticket_text(EndpointAddr{test_id(), {}});
  struct Case {
    std::string text;
    std::string outer;
  };
  // The outer message tells the stage that failed: prefix, base32 or contents. An unpadded length
  // of 54 leaves six characters after the last full group of eight, which no whole number of bytes
  // produces. The last row keeps 48 characters, which is valid base32 for 30 bytes, but after the
  // format byte 29 remain where the id needs 32. The bare word endpoint likewise passes the prefix
  // check and fails on its empty contents.
  const Case cases[] = {
      {"", "not an endpoint ticket"},
      {"Endpoint" + good.substr(8), "not an endpoint ticket"},
      {"relay" + good.substr(8), "not an endpoint ticket"},
      {"endpoint", "ticket contents are invalid"},
      {good + "=", "ticket is not valid base32"},
      {good.substr(0, good.size() - 1) + "1", "ticket is not valid base32"},
      {good.substr(0, good.size() - 1), "ticket is not valid base32"},  // 54 characters
      {"endpoint" + encode_ticket_text(EndpointAddr{test_id(), {}}).substr(8, 48), "ticket contents are invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_ticket_text(c.text);
    ASSERT_FALSE(r.ok());
    // Compared exactly and against the outermost message alone; the chain is printed to show the
    // cause when that differs.
    EXPECT_EQ(r.error().message(), c.outer) << chain_text(r.error());
  }
  // The body may be in any case.
  std::string upper = good;
  // Starts after the eight prefix characters, which must stay in lower case: the table above
  // expects Endpoint with a capital to be refused.
  for (size_t i = 8; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(decode_ticket_text(upper).ok());
}

}  // namespace
}  // namespace quorvels
