// Address records in DNS: zone names, record names and the character-strings
// a record is split into.
#include "relayproto/dns_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvels::relayproto {
namespace {

// Labels of the given lengths, of 'a', 'b', ..., joined by dots.
std::string labels(std::vector<size_t> sizes) {
  std::string out;
  char c = 'a';
  for (size_t n : sizes) {
    if (!out.empty()) out.push_back('.');
    out.append(n, c++);
  }
  return out;
}

TEST(DnsZone, NormalFormOrRefusal) {
  struct Case {
    std::string zone;
    std::string normal;  // empty: refused
  };
  const Case cases[] = {
      {"dns.quorvels.net", "dns.quorvels.net"},
      {"DNS.Example.ORG.", "dns.example.org"},
      {"a-b_c.d9", "a-b_c.d9"},
      {"test", "test"},
      {labels({63, 3}), labels({63, 3})},
      {labels({64, 3}), ""},
      {"", ""},
      {".", ""},
      {"a..b", ""},
      {".a", ""},
      {"a b", ""},
      {"a/b", ""},
      {"ä.net", ""},
      // The record's own labels (63 characters with their dots) must still fit
      // in 253.
      {labels({63, 63, 62}), labels({63, 63, 62})},
      {labels({63, 63, 63}), ""},
  };
  for (const auto& c : cases) {
    auto got = normalise_dns_zone(c.zone);
    if (c.normal.empty()) {
      EXPECT_FALSE(got.ok()) << c.zone;
    } else {
      ASSERT_TRUE(got.ok()) << c.zone << ": " << got.error().message();
      EXPECT_EQ(*got, c.normal);
      EXPECT_LE(dns_record_name(EndpointId{}, *got).size(), 253u) << c.zone;
    }
  }
}

TEST(DnsZone, RecordNameIsLowerCaseBase32OfTheId) {
  EndpointId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(i * 8);
  const std::string name = dns_record_name(id, "dns.test");
  // RFC 4648 base32 of 00 08 10 ... f8, no padding.
  EXPECT_EQ(name, "_quorvels.aaebagbafaydqqcikbmga2dqpcaireeyuculbogazdinryhi6d4a.dns.test")
      << name;
  EXPECT_EQ(name.size(), 10 + 52 + 1 + 8);
  EXPECT_NE(dns_record_name(EndpointId{}, "dns.test"), name);
}

TEST(DnsTxt, SplitsIntoStringsOfAtMost255Bytes) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {255, {255}}, {256, {255, 1}}, {510, {255, 255}}, {1024, {255, 255, 255, 255, 4}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> record(c.size);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
    auto pieces = split_txt(record);
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    for (auto p : pieces) {
      sizes.push_back(p.size());
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sizes, c.pieces) << c.size;
    EXPECT_EQ(joined, record) << c.size;
  }
}

}  // namespace
}  // namespace quorvels::relayproto
