/*
 * Checks that a pairing code and the address and invite it carries convert into each other. Values
 * are encoded and parsed back, and hand-built texts go through the parser to pin down which error
 * is reported when several parts are wrong. A code is a fixed 28-character prefix, an endpoint
 * ticket in base32, and the invite as hexadecimal digits in the query. Ticket bodies that the
 * encoder would not write are assembled field by field with the fixture builder, then
 * base32-encoded and placed in a code.
 */
#include "pairing/pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "pairing/ticket.hpp"
#include "platform/base32.hpp"
#include "platform/hex.hpp"
#include "support/error_text.hpp"
#include "ticket_fixtures.hpp"

namespace quorvels {
namespace {

using fixtures::test_id;
using fixtures::TicketBytes;

// Consecutive values make a swapped, dropped or shifted byte visible, and different starts give
// different invites. The sum is cut to eight bits, so a start above 224 would wrap round to 0.
std::array<uint8_t, 32> counting_invite(uint8_t start) {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(start + i);
  return a;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, and a plain char may be negative. Digits pass through unchanged, so in base32 or
// hexadecimal text just the letters differ.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using test_support::chain_text;

TEST(Pairing, RoundTrips) {
  // Bytes not listed in the braces are zero, so with the last one set below this is 2001:db8::42.
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 0x42;
  // The sets reach the edges of several fields: ports 0 and 65535, the largest transport id, empty
  // custom data and 200 bytes of it. Two custom addresses differ in nothing but their flag, so
  // losing it would merge them. Data with the flag false stays within 30 bytes, because a longer
  // value is written in the long form and would come back with the flag true, failing the
  // comparison.
  const std::vector<std::set<TransportAddr>> sets = {
      {},
      {RelayUrl{"https://relay-1.example/"}, RelayUrl{"http://127.0.0.1:3340/"}},
      {SocketAddr::v4_addr({192, 0, 2, 7}, 4433), SocketAddr::v6_addr(v6, 1)},
      {CustomAddr{7, false, {1, 2, 3}}, CustomAddr{7, true, {1, 2, 3}}, CustomAddr{UINT64_MAX, false, {}},
       CustomAddr{1, true, std::vector<uint8_t>(200, 0xEE)}},
      {RelayUrl{"https://relay-1.example/"}, SocketAddr::v4_addr({10, 1, 2, 3}, 0),
       SocketAddr::v4_addr({10, 1, 2, 3}, 65535), SocketAddr::v6_addr(v6, 443),
       CustomAddr{2, false, std::vector<uint8_t>(30, 9)}, CustomAddr{3, true, {}}},
  };
  uint8_t n = 0;
  for (const auto& set : sets) {
    // Braced initialisers are evaluated left to right, so n is incremented before it is
    // multiplied. The first round uses seed 1 and invite bytes from 40, the fifth seed 5 and bytes
    // 200 to 231.
    const Pairing p{EndpointAddr{test_id(++n), set}, counting_invite(static_cast<uint8_t>(n * 40))};
    const std::string code = Pairing::encode(p);
    SCOPED_TRACE(code);
    // prefix, lower-case base32 body, separator, 64 lower-case digits
    ASSERT_TRUE(code.starts_with("quorvels://connect/endpoint/"));
    const size_t q = code.find("?invite=");
    ASSERT_NE(q, std::string::npos);
    // 28 is the length of the prefix asserted above, so the body is what lies between it and the
    // query.
    const std::string body = code.substr(28, q - 28);
    // Unpadded base32 takes one character per five bits, rounded up: a 34-byte ticket has 272
    // bits, and (272 + 4) / 5 gives 55.
    EXPECT_EQ(body.size(), (encode_ticket_bytes(p.addr).size() * 8 + 4) / 5);
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
    }));
    // Skipping the eight characters of ?invite= leaves the whole rest of the code, so this also
    // fails if anything follows the digits.
    EXPECT_EQ(code.substr(q + 8), hex_encode(p.invite));

    auto back = Pairing::parse(code);
    ASSERT_TRUE(back.ok()) << chain_text(back.error());
    EXPECT_EQ(back->addr.id, p.addr.id);
    EXPECT_EQ(back->addr.addrs, p.addr.addrs);
    EXPECT_EQ(back->invite, p.invite);
  }
}

// Without addresses the ticket is one format byte, 32 id bytes and one count byte. Those 34 bytes
// take 55 characters, which makes the whole code 28 + 55 + 8 + 64 = 155 characters long.
TEST(Pairing, AddressWithoutTransportsHas55CharacterBody) {
  const Pairing p{EndpointAddr{test_id(), {}}, counting_invite(0)};
  const std::string code = Pairing::encode(p);
  EXPECT_EQ(code.size(), 28u + 55u + 8u + 64u);
  EXPECT_EQ(code.substr(28 + 55),
            "?invite=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

// Every failure of the table, in the order the checks are made, and the
// accepted variations of a valid code.
TEST(Pairing, ParseTable) {
  const auto invite = counting_invite(0);
  const std::string inv = hex_encode(invite);
  // Holds bytes 100 to 131, none of which occur in the first invite, so the result shows which of
  // two invite pairs was taken.
  const std::string other_inv = hex_encode(counting_invite(100));
  const Pairing base{EndpointAddr{test_id(), {RelayUrl{"https://relay.example/"}}}, invite};
  const std::string good = Pairing::encode(base);
  // With one 22-byte relay URL the ticket has 58 bytes, so this body is 93 characters long.
  const std::string body = good.substr(28, good.find('?') - 28);
  // The query is passed with its leading question mark, so a case can leave it out or put a
  // fragment there instead.
  const auto code = [](const std::string& b, const std::string& query) {
    return "quorvels://connect/endpoint/" + b + query;
  };
  const auto body_of = [](const TicketBytes& t) { return base32_encode(t.bytes); };
  // The count is written as given and not tied to the addresses that follow, so a case can claim
  // two and supply one.
  const auto head = [](uint64_t count) { return TicketBytes().v(0).id(test_id()).v(count); };
  const std::string relay = "https://relay.example/";

  const std::string NOT_URL = "pairing code is not a valid URL";
  const std::string PREFIX = "pairing code must start with quorvels://connect/";
  const std::string PATH = "pairing endpoint must use endpoint/<ticket>";
  const std::string ENDPOINT = "pairing endpoint is invalid";
  const std::string NO_INVITE = "pairing code has no invite";
  const std::string BAD_INVITE = "pairing invite is invalid";
  const std::string INVITE_LEN = "pairing invite must be 32 bytes";

  struct Case {
    std::string name;
    std::string text;
    std::string error;          // outermost message; empty when the code is valid
    std::string cause = {};     // a piece of the causes, when one is carried
    std::optional<Pairing> expected = {};  // defaults to `base`
  };
  // Cases with two faults fix the order of the checks: zz is neither hexadecimal nor 32 bytes
  // long, and the digit error must win. The first invite pair decides, so xyz fails although a
  // good pair follows. Length is counted in decoded bytes: 62 digits give 31 and 66 give 33, while
  // 63 cannot form whole bytes and fail earlier. A plus sign in the query decodes to a space,
  // hence the complaint about position 63.
  const std::vector<Case> cases = {
      {"canonical", good, ""},
      {"upper-case scheme", "QUORVELS://connect/endpoint/" + body + "?invite=" + inv, ""},
      {"mixed-case scheme", "QuorVels://connect/endpoint/" + body + "?invite=" + inv, ""},
      {"extra slashes", "quorvels://connect//endpoint/" + body + "/?invite=" + inv, ""},
      {"many extra slashes", "quorvels://connect///endpoint/" + body + "///?invite=" + inv, ""},
      {"upper-case body", code(upper(body), "?invite=" + inv), ""},
      {"upper-case invite", code(body, "?invite=" + upper(inv)), ""},
      {"user, port and fragment ignored",
       "quorvels://user:pw@connect:1234/endpoint/" + body + "?invite=" + inv + "#fragment", ""},
      {"outer spaces and controls, inner tab and newline",
       " \x01\x1fquorvels://connect/endpoint/" + body.substr(0, 9) + "\t\n" + body.substr(9) + "?invite=" +
           inv.substr(0, 3) + "\r" + inv.substr(3) + " \x1f",
       ""},
      {"first invite pair wins", code(body, "?x=1&invite=" + inv + "&invite=" + other_inv), ""},
      {"invite name percent-encoded", code(body, "?%69nvite=" + inv), ""},
      {"bytes after the last address", code(body_of(head(1).v(0).v(relay.size()).text(relay).raw({1, 2, 3})),
                                            "?invite=" + inv),
       ""},
      {"same relay URL twice",
       code(body_of(head(2).v(0).v(relay.size()).text(relay).v(0).v(relay.size()).text(relay)), "?invite=" + inv),
       ""},

      {"empty", "", NOT_URL},
      {"ticket text alone", "endpoint" + body, NOT_URL},
      {"bad port", "quorvels://connect:99999/endpoint/" + body + "?invite=" + inv, NOT_URL},
      {"other scheme", "https://connect/endpoint/" + body + "?invite=" + inv, PREFIX},
      {"upper-case host", "quorvels://CONNECT/endpoint/" + body + "?invite=" + inv, PREFIX},
      {"other host", "quorvels://connector/endpoint/" + body + "?invite=" + inv, PREFIX},
      {"no host", "quorvels:connect/endpoint/" + body + "?invite=" + inv, PREFIX},
      {"empty host", "quorvels:///endpoint/" + body + "?invite=" + inv, PREFIX},
      {"wrong scheme beats bad invite", "quorvels2://connect/endpoint/" + body + "?invite=zz", PREFIX},
      {"no path", "quorvels://connect?invite=" + inv, PATH},
      {"upper-case path", "quorvels://connect/Endpoint/" + body + "?invite=" + inv, PATH},
      {"other path", "quorvels://connect/tickets/" + body + "?invite=" + inv, PATH},
      {"no slash after endpoint", "quorvels://connect/endpoint" + body + "?invite=" + inv, PATH},
      {"bad path beats bad ticket", "quorvels://connect/x/endpoint/" + body + "?invite=" + inv, PATH},
      {"empty body", code("", "?invite=" + inv), ENDPOINT, "ticket contents are invalid"},
      {"empty body, no final slash", "quorvels://connect/endpoint?invite=" + inv, ENDPOINT,
       "ticket contents are invalid"},
      {"body with 1", code(body.substr(0, 10) + "1" + body.substr(11), "?invite=" + inv), ENDPOINT,
       "ticket is not valid base32"},
      {"body with 8", code("8" + body.substr(1), "?invite=" + inv), ENDPOINT, "ticket is not valid base32"},
      {"body with padding", code(body + "=", "?invite=" + inv), ENDPOINT, "ticket is not valid base32"},
      {"body of impossible length", code(body.substr(1), "?invite=" + inv), ENDPOINT, "ticket is not valid base32"},
      {"body with a path segment", code(body + "/x", "?invite=" + inv), ENDPOINT, "ticket is not valid base32"},
      {"count 2, one address", code(body_of(head(2).v(0).v(relay.size()).text(relay)), "?invite=" + inv),
       ENDPOINT, "invalid transport address 2 of 2"},
      {"id not a point", code(body_of(TicketBytes().v(0).id(fixtures::not_a_point()).v(0)), "?invite=" + inv),
       ENDPOINT, "not a valid Ed25519 public key"},
      {"bad ticket beats missing invite", code("a" + body, ""), ENDPOINT},
      {"no query", code(body, ""), NO_INVITE},
      {"empty query", code(body, "?"), NO_INVITE},
      {"other pairs only", code(body, "?x=1&y=" + inv), NO_INVITE},
      {"invite name in upper case", code(body, "?INVITE=" + inv), NO_INVITE},
      {"invite in the fragment", code(body, "#invite=" + inv), NO_INVITE},
      {"63 digits", code(body, "?invite=" + inv.substr(1)), BAD_INVITE, "odd number of digits"},
      {"a g among the digits", code(body, "?invite=" + inv.substr(0, 5) + "g" + inv.substr(6)), BAD_INVITE,
       "invalid character 'g' at position 5"},
      {"first pair is the bad one", code(body, "?invite=xyz&invite=" + inv), BAD_INVITE,
       "invalid character 'x' at position 0"},
      {"plus decodes to a space", code(body, "?invite=" + inv.substr(0, 63) + "+"), BAD_INVITE,
       "invalid character ' ' at position 63"},
      {"bad invite beats its length", code(body, "?invite=zz"), BAD_INVITE},
      {"empty invite", code(body, "?invite="), INVITE_LEN},
      {"invite without '='", code(body, "?invite"), INVITE_LEN},
      {"62 digits", code(body, "?invite=" + inv.substr(2)), INVITE_LEN},
      {"66 digits", code(body, "?invite=" + inv + "00"), INVITE_LEN},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    auto r = Pairing::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << chain_text(r.error());
      const Pairing& want = c.expected ? *c.expected : base;
      EXPECT_EQ(r->addr, want.addr);
      EXPECT_EQ(r->invite, want.invite);
      // The checks below need a failed result, so a valid case stops here.
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error) << chain_text(r.error());
    // These three messages wrap an error from a lower layer; the other four are raised by the
    // pairing checks themselves and must have no causes. Comparing for equality catches both a
    // lost cause and an unexpected one.
    const bool carries_cause = c.error == NOT_URL || c.error == ENDPOINT || c.error == BAD_INVITE;
    EXPECT_EQ(!r.error().causes().empty(), carries_cause) << chain_text(r.error());
    if (!c.cause.empty()) {
      // The detail may sit at any depth, so it is searched for in the text of the whole chain.
      EXPECT_NE(chain_text(r.error()).find(c.cause), std::string::npos) << chain_text(r.error());
    }
  }
}

// The ticket claims two addresses and holds two equal ones. Both entries must be read to satisfy
// the count, yet the set keeps one.
TEST(Pairing, DuplicateRelayUrlYieldsOne) {
  const std::string relay = "https://relay.example/";
  const TicketBytes t = TicketBytes().v(0).id(test_id()).v(2).v(0).v(relay.size()).text(relay).v(0).v(relay.size()).text(relay);
  auto r = Pairing::parse("quorvels://connect/endpoint/" + base32_encode(t.bytes) + "?invite=" +
                          hex_encode(counting_invite(0)));
  ASSERT_TRUE(r.ok()) << chain_text(r.error());
  EXPECT_EQ(r->addr.relay_urls().size(), 1u);
  EXPECT_EQ(r->addr.addrs.size(), 1u);
}

}  // namespace
}  // namespace quorvels
