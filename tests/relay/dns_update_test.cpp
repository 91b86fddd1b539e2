// The relay's DNS updates: the TSIG key file, the update message as ldns
// reads it back, and which answers of the primary count as applied.
#include "relay/dns_update.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "relay/options.hpp"
#include "relayproto/dns_record.hpp"

namespace quorvels::relay {
namespace {

// 32 bytes of "k", base64.
constexpr const char* SECRET = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";
// A second well-formed secret that differs from SECRET; signatures made or checked with it must be
// rejected although key name and algorithm match.
constexpr const char* OTHER_SECRET = "b29vb29vb29vb29vb29vb29vb29vb29vb29vb29vb28=";

// The accepted texts cover quoted and bare key names, three comment styles, both orders of the two
// statements, and an algorithm name in upper case with a trailing dot. Each refused text is paired
// with words its error must contain.
TEST(TsigKeyFile, BindKeyClause) {
  struct Case {
    std::string text;
    std::string name;   // empty: refused
    std::string error;  // part of the refusal
  };
  const std::string secret = SECRET;
  const Case cases[] = {
      // What tsig-keygen writes.
      {"key \"relay-key\" {\n\talgorithm hmac-sha256;\n\tsecret \"" + secret + "\";\n};\n", "relay-key", ""},
      {"# made by hand\nkey relay.example. { algorithm HMAC-SHA256.; secret \"" + secret + "\"; }; // end\n",
       "relay.example", ""},
      {"/* a\nkey */ key k {secret \"" + secret + "\";algorithm hmac-sha256;};", "k", ""},
      {"key \"k\" { algorithm hmac-md5; secret \"" + secret + "\"; };", "", "hmac-md5"},
      {"key \"k\" { secret \"" + secret + "\"; };", "", "no algorithm"},
      {"key \"k\" { algorithm hmac-sha256; };", "", "no secret"},
      {"key \"k\" { algorithm hmac-sha256; secret \"not base64!\"; };", "", "not valid base64"},
      {"key \"k\" { algorithm hmac-sha256; secret \"c2hvcnQ=\"; };", "", "too short"},
      {"key \"k\" { algorithm hmac-sha256; secret \"" + secret + "\"; };\nkey \"j\" { };", "", "exactly one"},
      {"key \"k\" { algorithm hmac-sha256; secret \"" + secret + "\"; }", "", "';'"},
      {"key \"k\" { algorithm hmac-sha256; secret \"" + secret, "", "unterminated"},
      {"key \"k/../x\" { algorithm hmac-sha256; secret \"" + secret + "\"; };", "", "key name"},
      {"options { };", "", "key clause"},
      {"", "", "key clause"},
  };
  for (const auto& c : cases) {
    auto key = parse_tsig_key(c.text);
    if (c.name.empty()) {
      ASSERT_FALSE(key.ok()) << c.text;
      EXPECT_NE(key.error().message().find(c.error), std::string::npos) << key.error().message();
      // The hmac-md5 and unterminated cases, among others, carry the full secret in their text, so
      // a message that echoed its input would fail here.
      EXPECT_EQ(key.error().message().find(secret), std::string::npos) << "the secret is never quoted";
    } else {
      ASSERT_TRUE(key.ok()) << c.text << ": " << key.error().message();
      EXPECT_EQ(key->name, c.name);
      EXPECT_EQ(key->secret, secret);
    }
  }
  auto missing = read_tsig_key_file("/nonexistent/relay.key");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("/nonexistent/relay.key"), std::string::npos);
}

// Lets unique_ptr release what ldns allocated. The records inside are freed as well, so pointers
// taken from a packet die with it.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

Pkt parse_wire(const std::vector<uint8_t>& wire) {
  // ldns allocates the packet and the returned Pkt takes it over. EXPECT is used because gtest's
  // ASSERT macros do not compile in a function that returns a value.
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&p, wire.data(), wire.size()), LDNS_STATUS_OK);
  return Pkt(p);
}

std::string rdf_text(const ldns_rdf* rdf) {
  // ldns_rdf2str hands over a malloc'ed string, hence the copy and the free. Domain names print
  // with a trailing dot, which is why the expected names end in one.
  char* s = ldns_rdf2str(rdf);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

EndpointId endpoint_n(uint8_t n) {
  EndpointId id;
  id.bytes.fill(n);
  return id;
}

TEST(DnsUpdate, ReplacesEachIdsTxtRecordAndIsSigned) {
  const TsigKey key{"relay-key", SECRET};
  // One record fits a single TXT string, the other needs three: 700 = 255 + 255 + 190. The pattern
  // wraps at 256, so those strings start with 0, 255 and 254 and a swapped order would show.
  std::vector<uint8_t> small(136, 0x22), large(700);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i);
  auto update = build_update("dns.test", {{endpoint_n(1), small}, {endpoint_n(2), large}}, 4242, key);
  ASSERT_TRUE(update.ok()) << update.error().message();
  Pkt pkt = parse_wire(update->wire);
  EXPECT_EQ(ldns_pkt_id(pkt.get()), 4242);
  EXPECT_EQ(ldns_pkt_get_opcode(pkt.get()), LDNS_PACKET_UPDATE);
  EXPECT_FALSE(ldns_pkt_qr(pkt.get()));
  // UPDATE reuses the ordinary sections: question holds the zone, answer the prerequisites and
  // authority the updates, which is why the changes are read through ldns_pkt_authority below.
  ASSERT_EQ(ldns_rr_list_rr_count(ldns_pkt_question(pkt.get())), 1u);
  const ldns_rr* zone = ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0);
  EXPECT_EQ(rdf_text(ldns_rr_owner(zone)), "dns.test.");
  EXPECT_EQ(ldns_rr_get_type(zone), LDNS_RR_TYPE_SOA);
  EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(pkt.get())), 0u) << "no prerequisites";

  // The update section: per id, delete its TXT RRset, then add the record.
  const ldns_rr_list* updates = ldns_pkt_authority(pkt.get());
  // Two ids with two entries each. The loop indexes 2i and 2i+1, so the count has to be asserted
  // first.
  ASSERT_EQ(ldns_rr_list_rr_count(updates), 4u);
  const std::vector<uint8_t>* records[] = {&small, &large};
  for (size_t i = 0; i < 2; ++i) {
    const std::string name = relayproto::dns_record_name(endpoint_n(static_cast<uint8_t>(i + 1)), "dns.test") + ".";
    const ldns_rr* del = ldns_rr_list_rr(updates, 2 * i);
    const ldns_rr* add = ldns_rr_list_rr(updates, 2 * i + 1);
    EXPECT_EQ(rdf_text(ldns_rr_owner(del)), name);
    // Class ANY with TTL 0 and no data tells a DNS server to delete the whole RRset. Entries are
    // applied in order, so a deletion placed after the addition would remove the new record too.
    EXPECT_EQ(ldns_rr_get_class(del), LDNS_RR_CLASS_ANY);
    EXPECT_EQ(ldns_rr_get_type(del), LDNS_RR_TYPE_TXT);
    EXPECT_EQ(ldns_rr_ttl(del), 0u);
    EXPECT_EQ(ldns_rr_rd_count(del), 0u);
    EXPECT_EQ(rdf_text(ldns_rr_owner(add)), name);
    EXPECT_EQ(ldns_rr_get_class(add), LDNS_RR_CLASS_IN);
    EXPECT_EQ(ldns_rr_get_type(add), LDNS_RR_TYPE_TXT);
    EXPECT_EQ(ldns_rr_ttl(add), relayproto::DNS_RECORD_TTL);
    std::vector<uint8_t> joined;
    for (size_t j = 0; j < ldns_rr_rd_count(add); ++j) {
      // Each field is one TXT string: a length byte and at most 255 bytes, hence the limit of 256.
      // The length byte is checked, then skipped when joining.
      const ldns_rdf* s = ldns_rr_rdf(add, j);
      ASSERT_LE(ldns_rdf_size(s), 256u);
      EXPECT_EQ(ldns_rdf_data(s)[0] + 1u, ldns_rdf_size(s));
      joined.insert(joined.end(), ldns_rdf_data(s) + 1, ldns_rdf_data(s) + ldns_rdf_size(s));
    }
    EXPECT_EQ(joined, *records[i]);
    // Rounds up to whole 255-byte strings: (136 + 254) / 255 = 1 and (700 + 254) / 255 = 3.
    EXPECT_EQ(ldns_rr_rd_count(add), (records[i]->size() + 254) / 255);
  }

  // Signed with the key, and with nothing else.
  ASSERT_NE(ldns_pkt_tsig(pkt.get()), nullptr);
  EXPECT_TRUE(ldns_pkt_tsig_verify(pkt.get(), update->wire.data(), update->wire.size(), "relay-key.", SECRET, nullptr));
  Pkt again = parse_wire(update->wire);
  EXPECT_FALSE(
      ldns_pkt_tsig_verify(again.get(), update->wire.data(), update->wire.size(), "relay-key.", OTHER_SECRET, nullptr));
}

// The primary's answer to `request`: its id (or `id`), `rcode`, signed
// with `secret` over the request's MAC (or over none, `chained` false), or
// unsigned (`secret` null).
std::vector<uint8_t> primary_answer(const SignedUpdate& request, ldns_pkt_rcode rcode, const char* secret,
                                    bool chained = true, int id = -1) {
  // Parsed for its TSIG record, whose MAC is used below by pointer, so req has to live until the
  // answer is signed.
  Pkt req = parse_wire(request.wire);
  // ldns wants an update list even when it is empty. The packet gets its own copy, so this one can
  // be freed right away.
  ldns_rr_list* none = ldns_rr_list_new();
  Pkt a(ldns_update_pkt_new(ldns_dname_new_frm_str("dns.test."), LDNS_RR_CLASS_IN, nullptr, none, nullptr));
  ldns_rr_list_free(none);
  // A negative id selects the request's own. The header is filled in before signing because the
  // MAC covers it; changing the rcode afterwards would break the signature.
  ldns_pkt_set_id(a.get(), id < 0 ? request.message_id : static_cast<uint16_t>(id));
  ldns_pkt_set_qr(a.get(), true);
  ldns_pkt_set_rd(a.get(), false);
  ldns_pkt_set_rcode(a.get(), static_cast<uint8_t>(rcode));
  if (secret) {
    // Field 3 of the TSIG data is the MAC, after algorithm name, time signed and fudge. An
    // answer's signature covers the request's MAC, which ties it to that request; without it the
    // key is right but the signature does not fit this request.
    const ldns_rdf* mac = chained ? ldns_rr_rdf(ldns_pkt_tsig(req.get()), 3) : nullptr;
    EXPECT_EQ(ldns_pkt_tsig_sign(a.get(), "relay-key.", secret, 300, "hmac-sha256.", mac), LDNS_STATUS_OK);
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, a.get(), &size), LDNS_STATUS_OK);
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

// To count, an answer must carry the request's id (7 here, 8 in the mismatched case), a signature
// by our key over the request's MAC, and NOERROR. An unsigned NOTAUTH must still report its rcode,
// since a server that does not know the key cannot sign with it.
TEST(DnsUpdate, OnlyASignedNoErrorAnswerCountsAsApplied) {
  const TsigKey key{"relay-key", SECRET};
  auto update = build_update("dns.test", {{endpoint_n(1), std::vector<uint8_t>(100, 1)}}, 7, key);
  ASSERT_TRUE(update.ok());
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    std::string error;  // empty: applied
  };
  const Case cases[] = {
      {"signed NOERROR", primary_answer(*update, LDNS_RCODE_NOERROR, SECRET), ""},
      {"unsigned NOERROR", primary_answer(*update, LDNS_RCODE_NOERROR, nullptr), "not signed with our TSIG key"},
      {"NOERROR under another key", primary_answer(*update, LDNS_RCODE_NOERROR, OTHER_SECRET), "not signed"},
      {"NOERROR signed over another MAC", primary_answer(*update, LDNS_RCODE_NOERROR, SECRET, false), "not signed"},
      {"another message's answer", primary_answer(*update, LDNS_RCODE_NOERROR, SECRET, true, 8), "another message"},
      {"REFUSED", primary_answer(*update, LDNS_RCODE_REFUSED, SECRET), "the server answered REFUSED"},
      {"NOTAUTH, unsigned", primary_answer(*update, LDNS_RCODE_NOTAUTH, nullptr),
       "NOTAUTH (answer not signed with our key)"},
      {"not DNS", {1, 2, 3}, "malformed"},
  };
  for (const auto& c : cases) {
    Status got = check_update_answer(c.wire, *update, key);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.what << ": " << got.error().message();
    }
  }
}

TEST(DnsOptions, AllThreeOrNone) {
  const std::vector<std::string> base = {"--listen", "127.0.0.1:1"};
  // Appends the DNS options to an otherwise valid command line, so the outcome depends on them
  // alone. The result holds either RelayArgs or an ArgsExit with status and error text.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return parse_relay_args(args);
  };
  auto plain = with({});
  ASSERT_TRUE(std::holds_alternative<RelayArgs>(plain));
  EXPECT_FALSE(std::get<RelayArgs>(plain).dns_zone);

  struct Accepted {
    std::vector<std::string> args;
    std::string zone, host;
    uint16_t port;
  };
  // The zone is lower-cased and loses its trailing dot, a missing port becomes 53, and an IPv6
  // host loses its brackets.
  const Accepted accepted[] = {
      {{"--dns-zone", "DNS.Example.NET.", "--dns-primary", "192.0.2.53:5300", "--dns-tsig-key", "k"},
       "dns.example.net", "192.0.2.53", 5300},
      {{"--dns-zone=dns.test", "--dns-primary=ns1.example.net", "--dns-tsig-key=k"}, "dns.test", "ns1.example.net", 53},
      {{"--dns-zone", "dns.test", "--dns-primary", "[2001:db8::53]:53", "--dns-tsig-key", "k"}, "dns.test",
       "2001:db8::53", 53},
  };
  for (const auto& c : accepted) {
    auto r = with(c.args);
    // gtest evaluates the streamed text only when the assertion fails; on success this
    // std::get<ArgsExit> would throw.
    ASSERT_TRUE(std::holds_alternative<RelayArgs>(r)) << c.args[1] << ": " << std::get<ArgsExit>(r).err;
    const auto& a = std::get<RelayArgs>(r);
    EXPECT_EQ(a.dns_zone.value_or(""), c.zone);
    EXPECT_EQ(a.dns_primary_host.value_or(""), c.host);
    EXPECT_EQ(a.dns_primary_port, c.port);
    EXPECT_EQ(a.dns_tsig_key.value_or(""), "k");
  }

  struct Refused {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Refused refused[] = {
      {{"--dns-zone", "dns.test"}, "error: --dns-zone, --dns-primary and --dns-tsig-key go together"},
      {{"--dns-zone", "dns.test", "--dns-primary", "192.0.2.53:53"}, "error: --dns-zone, --dns-primary and"},
      {{"--dns-tsig-key", "k"}, "error: --dns-zone, --dns-primary and"},
      {{"--dns-zone", "a..b", "--dns-primary", "192.0.2.53:53", "--dns-tsig-key", "k"},
       "error: invalid --dns-zone 'a..b': empty label"},
      {{"--dns-zone", "dns.test", "--dns-primary", "192.0.2.53:99999", "--dns-tsig-key", "k"},
       "error: invalid --dns-primary '192.0.2.53:99999': expected HOST:PORT"},
      {{"--dns-zone", "dns.test", "--dns-primary", "192.0.2.53:0", "--dns-tsig-key", "k"},
       "error: invalid --dns-primary '192.0.2.53:0'"},
      {{"--dns-zone", "dns.test", "--dns-primary", "192.0.2.53:53", "--dns-tsig-key="},
       "error: --dns-tsig-key needs a file name"},
  };
  for (const auto& c : refused) {
    auto r = with(c.args);
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r)) << c.first_line;
    EXPECT_EQ(std::get<ArgsExit>(r).status, 2);
    // Compares a prefix, so further text may follow the expected start of the error.
    EXPECT_EQ(std::get<ArgsExit>(r).err.substr(0, c.first_line.size()), c.first_line) << std::get<ArgsExit>(r).err;
  }
}

}  // namespace
}  // namespace quorvels::relay
