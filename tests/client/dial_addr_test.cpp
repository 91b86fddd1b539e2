// What the client dials of a pairing code: codes written by hand, read with
// the real parser, then bounded.
#include "client/dial_addr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "pairing/code_limits.hpp"
#include "pairing/pairing.hpp"
#include "pairing/ticket_fixtures.hpp"
#include "platform/base32.hpp"
#include "support/error_text.hpp"

namespace quorvels {
namespace {

using fixtures::test_id;
using fixtures::TicketBytes;

// The entries of a ticket, in the order in which they are written.
struct Entries {
  std::vector<std::function<void(TicketBytes&)>> written;

  Entries& ip(std::array<uint8_t, 4> a, uint16_t port) {
    written.push_back([=](TicketBytes& t) { t.v(1).v(0).raw(std::span<const uint8_t>(a)).v(port); });
    return *this;
  }
  Entries& ip6(std::array<uint8_t, 16> a, uint16_t port) {
    written.push_back([=](TicketBytes& t) { t.v(1).v(1).raw(std::span<const uint8_t>(a)).v(port); });
    return *this;
  }
  Entries& relay(std::string url) {
    written.push_back([url](TicketBytes& t) { t.v(0).v(url.size()).text(url); });
    return *this;
  }
  Entries& custom(uint64_t transport) {
    written.push_back([=](TicketBytes& t) { t.v(2).v(transport).v(1).v(1).raw({7}); });
    return *this;
  }
  Entries& reversed() {
    std::reverse(written.begin(), written.end());
    return *this;
  }

  std::string code() const {
    TicketBytes t;
    t.v(0).id(test_id()).v(written.size());
    for (const auto& w : written) w(t);
    return "quorvels://connect/endpoint/" + base32_encode(t.bytes) + "?invite=" + std::string(64, '0');
  }
};

std::array<uint8_t, 4> v4(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

std::array<uint8_t, 16> v6(uint16_t first, uint16_t last) {
  std::array<uint8_t, 16> a{};
  a[0] = static_cast<uint8_t>(first >> 8);
  a[1] = static_cast<uint8_t>(first);
  a[14] = static_cast<uint8_t>(last >> 8);
  a[15] = static_cast<uint8_t>(last);
  return a;
}

std::array<uint8_t, 16> mapped(std::array<uint8_t, 4> a) {
  std::array<uint8_t, 16> m{};
  m[10] = m[11] = 0xff;
  std::copy(a.begin(), a.end(), m.begin() + 12);
  return m;
}

std::string relay_name(int i) { return fmt::format("https://relay-{:03}.example/", i); }

// 10.0.0.1 + i, port 4000 + i.
SocketAddr nth_addr(uint32_t i) { return SocketAddr::v4_addr(v4(0x0A000001 + i), static_cast<uint16_t>(4000 + i)); }

Entries many_addrs(uint32_t n) {
  Entries e;
  for (uint32_t i = 0; i < n; ++i) e.ip(v4(0x0A000001 + i), static_cast<uint16_t>(4000 + i));
  return e;
}

Entries many_relays(int n) {
  Entries e;
  for (int i = 0; i < n; ++i) e.relay(relay_name(i));
  return e;
}

std::vector<SocketAddr> first_addrs(uint32_t n) {
  std::vector<SocketAddr> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(nth_addr(i));
  return out;
}

std::vector<RelayUrl> first_relays(int n) {
  std::vector<RelayUrl> out;
  for (int i = 0; i < n; ++i) out.push_back(RelayUrl{relay_name(i)});
  return out;
}

// As text, so that a failure shows which addresses differ.
std::vector<std::string> texts(const std::vector<SocketAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

std::vector<std::string> texts(const std::vector<RelayUrl>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.url);
  return out;
}

template <typename T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DialAddr, KeepsTheFirstAddressesOfACodeAndNoMore) {
  const auto loopback = [](uint16_t port) { return SocketAddr::v4_addr({127, 0, 0, 1}, port); };

  struct Case {
    std::string name;
    Entries entries;
    std::vector<RelayUrl> relays;    // kept, in the set's order
    std::vector<SocketAddr> direct;  // kept, in the set's order
    size_t relays_in_code;
    size_t direct_in_code;
  };
  Entries mixed = many_relays(10);
  for (uint32_t i = 0; i < 30; ++i) mixed.ip(v4(0x0A000001 + i), static_cast<uint16_t>(4000 + i));
  mixed.ip6(v6(0x2001, 1), 443);
  Entries host_like;
  host_like.relay("https://relay.quorvels.net/").ip({127, 0, 0, 1}, 5000).ip({192, 168, 1, 20}, 5000)
      .ip({203, 0, 113, 7}, 41234).ip6(v6(0, 1), 5000);
  Entries repeated;
  for (int i = 0; i < 100; ++i) repeated.ip({9, 9, 9, 9}, 5);
  for (uint32_t i = 0; i < 30; ++i) repeated.ip(v4(0x0A000001 + i), static_cast<uint16_t>(4000 + i));
  Entries spellings;
  spellings.relay("https://relay-000.example/").relay("https://relay-000.example/relay")
      .relay("https://relay-000.example/?x=1").relay("https://relay-000.example:443/")
      .relay("https://relay-001.example/#top").relay("https://relay-001.example/again");
  for (int i = 1; i < 8; ++i) spellings.relay(relay_name(i));
  Entries unusable;
  // Each sorts before the usable ones of its kind.
  unusable.relay("ftp://relay-000.example/").relay("https://user:secret@relay-000.example/")
      .relay("http://relay-000.example:0/").relay("quorvels://connect/")
      .ip({0, 0, 0, 0}, 5).ip({0, 0, 0, 0}, 6).ip({9, 9, 9, 9}, 0).ip({0, 0, 0, 0}, 0).ip({1, 2, 3, 4}, 0)
      .custom(1).custom(2);
  for (int i = 0; i < 6; ++i) unusable.relay(relay_name(i));
  for (uint32_t i = 0; i < 30; ++i) unusable.ip(v4(0x0A000001 + i), static_cast<uint16_t>(4000 + i));
  Entries never;
  never.ip({0, 0, 0, 0}, 5).ip({127, 0, 0, 1}, 0).ip({224, 0, 0, 251}, 5353).ip({239, 1, 1, 1}, 5)
      .ip6({}, 5).ip6(v6(0xff02, 1), 5).ip({127, 0, 0, 1}, 5);
  Entries mapped_twice;
  mapped_twice.ip({127, 0, 0, 1}, 5).ip6(mapped({127, 0, 0, 1}), 5).ip6(mapped({127, 0, 0, 1}), 6);

  const std::vector<Case> cases = {
      {"a code within the bounds, as a host writes it", host_like, {RelayUrl{"https://relay.quorvels.net/"}},
       {loopback(5000), SocketAddr::v4_addr({192, 168, 1, 20}, 5000), SocketAddr::v4_addr({203, 0, 113, 7}, 41234),
        SocketAddr::v6_addr(v6(0, 1), 5000)},
       1, 4},
      {"5,000 direct addresses", many_addrs(5000), {}, first_addrs(24), 0, 5000},
      {"5,000 direct addresses written last to first", many_addrs(5000).reversed(), {}, first_addrs(24), 0, 5000},
      {"25 direct addresses", many_addrs(25), {}, first_addrs(24), 0, 25},
      {"exactly 24 direct addresses", many_addrs(24), {}, first_addrs(24), 0, 24},
      {"200 relay URLs", many_relays(200), first_relays(4), {}, 200, 0},
      {"200 relay URLs written last to first", many_relays(200).reversed(), first_relays(4), {}, 200, 0},
      {"too many of both; IPv4 comes before IPv6", mixed, first_relays(4), first_addrs(24), 10, 31},
      {"one address 100 times, then 30 others", repeated, {},
       concat({SocketAddr::v4_addr({9, 9, 9, 9}, 5)}, first_addrs(23)), 0, 31},
      {"two relays spelt three ways each, then six more", spellings, first_relays(4), {}, 12, 0},
      {"unusable entries take no place", unusable, first_relays(4), first_addrs(24), 10, 35},
      {"no multicast, unspecified or port 0 address is dialled", never, {}, {loopback(5)}, 0, 7},
      {"an IPv4-mapped address is its IPv4 address", mapped_twice, {},
       {loopback(5), SocketAddr::v6_addr(mapped({127, 0, 0, 1}), 6)}, 0, 3},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Pairing::parse(c.entries.code());
    ASSERT_TRUE(parsed.ok()) << test_support::chain_text(parsed.error());
    const DialAddr d = dial_addr_from_code(parsed->addr);
    EXPECT_EQ(d.addr.id, parsed->addr.id);
    EXPECT_EQ(texts(d.addr.relay_urls()), texts(c.relays));
    EXPECT_EQ(texts(d.addr.direct_addrs()), texts(c.direct));
    EXPECT_EQ(d.addr.addrs.size(), c.relays.size() + c.direct.size());
    EXPECT_EQ(d.relays_in_code, c.relays_in_code);
    EXPECT_EQ(d.direct_in_code, c.direct_in_code);
    EXPECT_EQ(d.relays_used, c.relays.size());
    EXPECT_EQ(d.direct_used, c.direct.size());
    EXPECT_EQ(d.trimmed(), c.relays.size() < c.relays_in_code || c.direct.size() < c.direct_in_code);
  }
}

TEST(DialAddr, TheHostsOwnCodeIsDialledInFull) {
  // A host with more interface addresses than a code carries: its code is
  // cut to the bound already, public address included, so nothing of it is
  // left out when it is dialled.
  EndpointAddr current{test_id(), {RelayUrl{"https://relay.quorvels.net/"}}};
  for (uint32_t i = 0; i < 40; ++i) current.addrs.insert(nth_addr(i));
  const SocketAddr reflexive = SocketAddr::v4_addr({203, 0, 113, 7}, 41234);
  current.addrs.insert(reflexive);
  const std::string code = Pairing::encode(Pairing{pairing_code_addr(current, {reflexive}), {}});
  auto parsed = Pairing::parse(code);
  ASSERT_TRUE(parsed.ok()) << test_support::chain_text(parsed.error());
  const DialAddr d = dial_addr_from_code(parsed->addr);
  EXPECT_FALSE(d.trimmed());
  EXPECT_EQ(d.addr, parsed->addr);
  EXPECT_EQ(d.direct_used, 24u);
  const auto direct = d.addr.direct_addrs();
  EXPECT_NE(std::find(direct.begin(), direct.end(), reflexive), direct.end());
}

}  // namespace
}  // namespace quorvels
