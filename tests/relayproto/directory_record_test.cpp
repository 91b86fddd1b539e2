// Signed address records: layout, round trip, and a table of records that
// readers must refuse (forged, another endpoint's, stale, from the future,
// oversize, truncated, malformed).
#include "relayproto/directory_record.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quorvels::relayproto {
namespace {

// Builds signed address records and lookup proofs from fixed seeds and a fixed clock, then checks
// what the signing, parsing and checking functions accept. The refusal tables start from a valid
// input, change one thing and expect one particular fault. Where a changed record body must be
// refused for its form, resign gives it a good signature again, so that a bad signature cannot be
// the reason. Time is passed in as an argument, which lets the tests stand exactly on an age or
// skew limit or just past it.
constexpr uint64_t NOW = 1'800'000'000'000;  // a fixed "now", in Unix milliseconds
constexpr uint64_t MINUTE = 60'000;

// Fills all 32 bytes with n, so a small number names a repeatable key pair and different numbers
// give different seeds.
std::array<uint8_t, 32> seed(uint8_t n) {
  std::array<uint8_t, 32> s{};
  s.fill(n);
  return s;
}

// Holds one IPv4 and one IPv6 address, so both entry sizes occur. The byte offsets used by the
// layout test and the refusal table depend on this shape, with the IPv4 entry first.
AddressRecord sample(uint8_t key = 1, uint64_t ts = NOW) {
  AddressRecord r;
  r.id = public_key_of(seed(key));
  r.timestamp_ms = ts;
  r.home_relay = "https://relay.example.net/";
  r.direct_addrs = {SocketAddr::v4_addr({192, 0, 2, 7}, 41641),
                    SocketAddr::v6_addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 41641)};
  return r;
}

// The key must be the one behind r.id, or signing refuses the record. Failure throws because
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> signed_bytes(const AddressRecord& r, uint8_t key = 1) {
  auto b = sign_address_record(r, seed(key));
  if (!b) throw std::runtime_error(b.error().message());
  return *b;
}

// Replaces the signature of `bytes` with one by `key` over `prefix` || body,
// so that malformed bodies can carry a good signature.
void resign(std::vector<uint8_t>& bytes, uint8_t key, std::string_view prefix = RECORD_SIGNING_CONTEXT) {
  // The public key is not used afterwards, but libsodium's key pair call needs somewhere to write
  // it.
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  auto s = seed(key);
  crypto_sign_seed_keypair(pk.data(), sk.data(), s.data());
  std::vector<uint8_t> m(prefix.begin(), prefix.end());
  // The body is everything before the last RECORD_SIGNATURE_SIZE bytes, so the input must be at
  // least that long. The new signature overwrites the old one in place and the length stays the
  // same.
  m.insert(m.end(), bytes.begin(), bytes.end() - RECORD_SIGNATURE_SIZE);
  crypto_sign_detached(bytes.data() + bytes.size() - RECORD_SIGNATURE_SIZE, nullptr, m.data(), m.size(), sk.data());
}

TEST(DirectoryRecord, LayoutIsVersionIdTimeStampUrlAddressesSignature) {
  AddressRecord r = sample();
  auto b = signed_bytes(r);
  const size_t url = r.home_relay.size();
  // With the 26-character sample URL this is 1 + 32 + 8 + 1 + 26 + 1 + 7 + 19 + 64 = 159 bytes. An
  // address entry is a family byte, the address and a two-byte port.
  ASSERT_EQ(b.size(), 1 + 32 + 8 + 1 + url + 1 + (1 + 4 + 2) + (1 + 16 + 2) + 64);
  EXPECT_EQ(b[0], 1);
  EXPECT_TRUE(std::equal(r.id.bytes.begin(), r.id.bytes.end(), b.begin() + 1));
  uint64_t ts = 0;
  // Bytes 33 to 40 hold the time with the most significant byte first, so each step shifts what is
  // already read up by one byte.
  for (int i = 0; i < 8; ++i) ts = (ts << 8) | b[static_cast<size_t>(33 + i)];
  EXPECT_EQ(ts, NOW);
  EXPECT_EQ(b[41], url);
  EXPECT_EQ(std::string(b.begin() + 42, b.begin() + 42 + static_cast<ptrdiff_t>(url)), r.home_relay);
  // Offset of the address count, 42 + 26 = 68 for the sample. The IPv4 entry takes the next 7
  // bytes, which puts the second entry's family byte at a + 8.
  const size_t a = 42 + url;
  EXPECT_EQ(b[a], 2);                       // count
  EXPECT_EQ(b[a + 1], 4);                   // family
  EXPECT_EQ(b[a + 2], 192);                 // first address byte
  EXPECT_EQ(b[a + 6], 41641 >> 8);          // port, big-endian
  EXPECT_EQ(b[a + 7], 41641 & 0xFF);
  EXPECT_EQ(b[a + 8], 6);
}

TEST(DirectoryRecord, RoundTripsWithAndWithoutRelayAndAddresses) {
  AddressRecord full = sample();
  AddressRecord bare = sample();
  bare.home_relay.clear();
  bare.direct_addrs.clear();
  AddressRecord many = sample();
  many.direct_addrs.clear();
  // Fills the list to its limit with IPv6 entries, the larger kind. Ports start at 1000 because
  // port 0 is refused.
  for (uint16_t i = 0; i < MAX_RECORD_DIRECT_ADDRS; ++i) {
    many.direct_addrs.push_back(SocketAddr::v6_addr({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1000 + i));
  }
  // The scheme is 7 characters and the final slash 1, so MAX_RECORD_RELAY_URL - 8 filler
  // characters bring the URL exactly to its limit.
  many.home_relay = "http://" + std::string(MAX_RECORD_RELAY_URL - 8, 'r') + "/";
  for (const auto& r : {full, bare, many}) {
    auto b = signed_bytes(r);
    // For the third record this ties the constants together: raising the URL or address limit
    // without enough room in MAX_RECORD_SIZE fails here.
    EXPECT_LE(b.size(), MAX_RECORD_SIZE);
    auto opened = open_address_record(b, r.id, NOW);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, r);
  }
  // The conversion must carry over the id, the relay URL as the single relay entry, and both
  // direct addresses.
  EndpointAddr addr = full.to_endpoint_addr();
  EXPECT_EQ(addr.id, full.id);
  ASSERT_EQ(addr.relay_urls().size(), 1u);
  EXPECT_EQ(addr.relay_urls()[0].url, full.home_relay);
  EXPECT_EQ(addr.direct_addrs().size(), 2u);
}

// One row of the refusal table. mutate edits the bytes after signing, so an edit without resign
// also breaks the signature. The defaults describe a reader that expects the sample's own id at
// the moment of signing.
struct RefusalCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> mutate;
  RecordFault fault;
  uint8_t expected_key = 1;  // the id the reader expects
  uint64_t now = NOW;
};

// Rows that only change covered bytes expect bad_signature, while rows that also call resign must
// fail on structure. The time rows leave the bytes alone and move the reader's clock: exactly
// RECORD_MAX_AGE_MS later still passes, and one second more is stale.
std::vector<RefusalCase> refusal_cases() {
  const size_t url = sample().home_relay.size();
  // For the sample this is 68. The IPv4 family byte is then at 69, its address at 70 to 73 and its
  // port at 74 and 75, so count_at + 6 is the port's high byte.
  const size_t count_at = 42 + url;
  // The count row of 9 needs at least 9 * 7 = 63 bytes of entries, but only 7 + 19 = 26 follow the
  // count in the body. Likewise a URL length of 0xFF would run to offset 297 in a record of 159
  // bytes.
  return {
      {"accepted as signed", [](auto&) {}, RecordFault::none},
      {"forged signature", [](auto& b) { b.back() ^= 0x01; }, RecordFault::bad_signature},
      {"address changed after signing", [=](auto& b) { b[count_at + 6] ^= 0x01; }, RecordFault::bad_signature},
      {"time stamp changed after signing", [](auto& b) { b[40] ^= 0x01; }, RecordFault::bad_signature},
      {"signed by another key under this id",
       [](auto& b) { resign(b, 2); }, RecordFault::bad_signature},
      {"signed without the signing context",
       [](auto& b) { resign(b, 1, ""); }, RecordFault::bad_signature},
      {"signed under a login's context",
       [](auto& b) { resign(b, 1, "quorvels-relay/1 login challenge"); }, RecordFault::bad_signature},
      {"another endpoint's valid record", [](auto&) {}, RecordFault::wrong_id, 2},
      {"stale by a second past the maximum age", [](auto&) {}, RecordFault::stale, 1,
       NOW + RECORD_MAX_AGE_MS + 1000},
      {"exactly the maximum age", [](auto&) {}, RecordFault::none, 1, NOW + RECORD_MAX_AGE_MS},
      {"too far in the future", [](auto&) {}, RecordFault::future, 1, NOW - RECORD_MAX_FUTURE_MS - 1000},
      {"ahead within the allowed skew", [](auto&) {}, RecordFault::none, 1, NOW - RECORD_MAX_FUTURE_MS},
      {"oversize", [](auto& b) { b.resize(MAX_RECORD_SIZE + 1, 0); }, RecordFault::oversize},
      {"empty", [](auto& b) { b.clear(); }, RecordFault::malformed},
      {"missing the signature's last byte", [](auto& b) { b.pop_back(); }, RecordFault::malformed},
      {"a byte after the signature", [](auto& b) { b.push_back(0); }, RecordFault::malformed},
      {"unknown version", [](auto& b) { b[0] = 2; resign(b, 1); }, RecordFault::malformed},
      {"unknown address family", [=](auto& b) { b[count_at + 1] = 5; resign(b, 1); }, RecordFault::malformed},
      {"address count beyond the limit",
       [=](auto& b) { b[count_at] = MAX_RECORD_DIRECT_ADDRS + 1; resign(b, 1); }, RecordFault::malformed},
      {"address count beyond the bytes", [=](auto& b) { b[count_at] = 9; resign(b, 1); }, RecordFault::malformed},
      {"port 0", [=](auto& b) { b[count_at + 6] = 0; b[count_at + 7] = 0; resign(b, 1); }, RecordFault::malformed},
      {"relay URL not printable", [](auto& b) { b[45] = '\n'; resign(b, 1); }, RecordFault::malformed},
      {"relay URL of another scheme", [](auto& b) { b[42] = 'f'; resign(b, 1); }, RecordFault::malformed},
      {"relay URL length beyond the bytes", [](auto& b) { b[41] = 0xFF; resign(b, 1); }, RecordFault::malformed},
  };
}

TEST(DirectoryRecord, RefusalsTable) {
  for (const auto& c : refusal_cases()) {
    // A fresh copy for each row, since mutate changes it in place.
    auto b = signed_bytes(sample());
    c.mutate(b);
    CheckedRecord checked = check_address_record(b, public_key_of(seed(c.expected_key)), c.now);
    EXPECT_EQ(checked.fault, c.fault) << c.name << ": " << checked.reason;
    EXPECT_EQ(checked.ok(), c.fault == RecordFault::none) << c.name;
    // A reason must be present exactly when there is a fault, so callers can report it.
    EXPECT_EQ(checked.reason.empty(), c.fault == RecordFault::none) << c.name;
    // open_address_record has to reach the same verdict as the detailed check for the same bytes,
    // id and clock.
    auto opened = open_address_record(b, public_key_of(seed(c.expected_key)), c.now);
    EXPECT_EQ(opened.ok(), c.fault == RecordFault::none) << c.name;
  }
}

TEST(DirectoryRecord, EveryTruncationIsMalformedAndNeverReadsPastTheEnd) {
  auto full = signed_bytes(sample());
  for (size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so that a read past the end is an error the
    // sanitizers see.
    std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
    CheckedRecord c = check_address_record(prefix, sample().id, NOW);
    EXPECT_EQ(c.fault, RecordFault::malformed) << n << " bytes: " << c.reason;
    // The parser alone must refuse each prefix too, which shows that the fault is structural and
    // not left to the signature step.
    EXPECT_FALSE(parse_address_record(prefix).ok()) << n;
  }
}

TEST(DirectoryRecord, ParseLeavesSignatureAndTimeToTheCheck) {
  // parse_address_record is the structural step only.
  auto b = signed_bytes(sample(1, 5));
  // The record now has a broken signature and a time stamp of 5 ms after the Unix epoch, yet its
  // structure is intact, so parsing must succeed.
  b.back() ^= 0x80;
  auto parsed = parse_address_record(b);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->record.timestamp_ms, 5u);
  EXPECT_EQ(parsed->body.size(), b.size() - RECORD_SIGNATURE_SIZE);
  EXPECT_EQ(parsed->signature.back(), b.back());
}

// Refusing at signing keeps an endpoint from publishing a record that readers would then drop.
TEST(DirectoryRecord, SigningRefusesWhatReadersWouldRefuse) {
  struct Case {
    const char* name;
    std::function<void(AddressRecord&)> mutate;
    uint8_t key;
  };
  // The first row leaves the record alone but signs with a key that does not belong to its id. The
  // long URL is 8 + 250 = 258 characters, more than the one-byte length field can express.
  const std::vector<Case> cases = {
      {"another key", [](AddressRecord&) {}, 2},
      {"relay URL too long", [](AddressRecord& r) { r.home_relay = "https://" + std::string(250, 'a'); }, 1},
      {"relay URL of another scheme", [](AddressRecord& r) { r.home_relay = "ftp://relay/"; }, 1},
      {"relay URL with a space", [](AddressRecord& r) { r.home_relay = "http://a b/"; }, 1},
      {"too many addresses",
       [](AddressRecord& r) { r.direct_addrs.resize(MAX_RECORD_DIRECT_ADDRS + 1, r.direct_addrs[0]); }, 1},
      {"port 0", [](AddressRecord& r) { r.direct_addrs[0].port = 0; }, 1},
  };
  for (const auto& c : cases) {
    AddressRecord r = sample();
    c.mutate(r);
    EXPECT_FALSE(sign_address_record(r, seed(c.key)).ok()) << c.name;
  }
}

// The list and the count of 7 are kept by hand, so a new RecordFault value must be added to both.
// Two faults sharing a name would collapse in the set and lower the count.
TEST(DirectoryRecord, FaultNamesAreDistinct) {
  std::set<std::string_view> names;
  for (auto f : {RecordFault::none, RecordFault::oversize, RecordFault::malformed, RecordFault::wrong_id,
                 RecordFault::bad_signature, RecordFault::stale, RecordFault::future}) {
    names.insert(record_fault_name(f));
  }
  EXPECT_EQ(names.size(), 7u);
}

// --- Lookup proofs. ---

// `proof` with the character at `pos` changed to another hex digit.
std::string flipped(std::string proof, size_t pos) {
  // The result always differs from the input and stays valid hex: '0' becomes '1' and any other
  // character becomes '0'. The proof therefore still parses and only its signature is wrong.
  proof[pos] = proof[pos] == '0' ? '1' : '0';
  return proof;
}

TEST(LookupProof, FormIsIdTimeSignatureAndOnlyTheGenuineFreshOneForItsTargetPasses) {
  const EndpointId asker = public_key_of(seed(2));
  const EndpointId target = public_key_of(seed(1));
  const std::string good = sign_lookup(seed(2), target, NOW);
  // NOW has 13 digits, so the proof is 64 + 1 + 13 + 1 + 128 = 207 characters: id in hex, time in
  // decimal and signature in hex, separated by single spaces.
  ASSERT_EQ(good.size(), 64 + 1 + std::to_string(NOW).size() + 1 + 128);
  EXPECT_EQ(good.substr(0, 64), asker.to_text());
  EXPECT_EQ(good.substr(65, std::to_string(NOW).size()), std::to_string(NOW));
  struct Case {
    std::string name;
    std::string header;
    EndpointId target;
    uint64_t now;
    LookupFault want;
  };
  // Starts at the last space, so the piece keeps its separator and can be joined straight onto the
  // id and time.
  const std::string sig_of_other = sign_lookup(seed(3), target, NOW).substr(good.rfind(' '));
  // substr(0, 65) keeps the id and its space, and substr(good.rfind(' ')) keeps the signature with
  // the space before it, so a row can swap the time alone. NOW + 1 is well formed, which leaves
  // the signature as what fails. The target is not written in the proof but is covered by the
  // signature, so asking about another endpoint also gives bad_signature. The stale and future
  // rows lie one millisecond past their limits.
  const Case cases[] = {
      {"genuine", good, target, NOW, LookupFault::none},
      {"at the age limit", good, target, NOW + RECORD_MAX_AGE_MS, LookupFault::none},
      {"no header", "", target, NOW, LookupFault::missing},
      {"one field", asker.to_text(), target, NOW, LookupFault::malformed},
      {"four fields", good + " x", target, NOW, LookupFault::malformed},
      {"two spaces", good.substr(0, 65) + " " + good.substr(65), target, NOW, LookupFault::malformed},
      {"bad id", "zz" + good.substr(2), target, NOW, LookupFault::malformed},
      {"bad time", good.substr(0, 65) + "-1" + good.substr(good.rfind(' ')), target, NOW, LookupFault::malformed},
      {"short signature", good.substr(0, good.size() - 2), target, NOW, LookupFault::malformed},
      {"flipped signature", flipped(good, good.size() - 1), target, NOW, LookupFault::bad_signature},
      {"another key's signature", good.substr(0, good.rfind(' ')) + sig_of_other, target, NOW,
       LookupFault::bad_signature},
      {"time changed", good.substr(0, 65) + std::to_string(NOW + 1) + good.substr(good.rfind(' ')), target, NOW,
       LookupFault::bad_signature},
      {"another target", good, public_key_of(seed(4)), NOW, LookupFault::bad_signature},
      {"stale", good, target, NOW + RECORD_MAX_AGE_MS + 1, LookupFault::stale},
      {"future", good, target, NOW - RECORD_MAX_FUTURE_MS - 1, LookupFault::future},
  };
  for (const Case& c : cases) {
    CheckedLookup got = check_lookup(c.header, c.target, c.now);
    EXPECT_EQ(got.fault, c.want) << c.name << ": " << got.reason;
    EXPECT_EQ(got.reason.empty(), c.want == LookupFault::none) << c.name;
    // The asker is compared only after success, as the id in a refused proof has not been proven.
    if (got.ok()) {
      EXPECT_EQ(got.asker, asker) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvels::relayproto
