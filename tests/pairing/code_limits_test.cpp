// The host's side of the bounds: what its own pairing code carries.
#include "pairing/code_limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pairing/pairing.hpp"
#include "support/error_text.hpp"
#include "ticket_fixtures.hpp"

namespace quorvels {
namespace {

using fixtures::test_id;

// Splits i over the last two octets, so local(300) is 10.0.1.44. Addresses stay distinct up to i =
// 65535 and sort in the order of i, which the expectations built from local(0), local(1) and so on
// rely on.
SocketAddr local(uint32_t i) {
  return SocketAddr::v4_addr({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 5000);
}

EndpointAddr host_with(uint32_t locals, std::vector<std::string> relays = {"https://relay.quorvels.net/"}) {
  EndpointAddr a{test_id(), {}};
  for (auto& r : relays) a.addrs.insert(RelayUrl{std::move(r)});
  for (uint32_t i = 0; i < locals; ++i) a.addrs.insert(local(i));
  return a;
}

TEST(PairingCodeAddr, WithinTheBoundsTheCodeCarriesEverything) {
  // 24 is the largest count of direct addresses that passes uncut; 0 leaves the host with its
  // relay alone.
  for (uint32_t n : {0u, 1u, 23u, 24u}) {
    SCOPED_TRACE(n);
    const EndpointAddr current = host_with(n);
    EXPECT_EQ(pairing_code_addr(current, {}), current);
    // For n = 0 the host does not hold local(0), so naming it as public must not add it. For the
    // other counts it is already in the set and must not appear twice.
    EXPECT_EQ(pairing_code_addr(current, {local(0)}), current);
  }
  const SocketAddr v6 = SocketAddr::v6_addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5000);
  EndpointAddr with_custom = host_with(3);
  with_custom.addrs.insert(v6);
  // An address that is neither relay nor direct has to survive the selection too.
  with_custom.addrs.insert(CustomAddr{1, false, {1}});
  EXPECT_EQ(pairing_code_addr(with_custom, {v6}), with_custom);
}

TEST(PairingCodeAddr, ManyInterfacesAreCutToTheBoundPublicAddressesFirst) {
  const SocketAddr public_v4 = SocketAddr::v4_addr({203, 0, 113, 7}, 41234);
  const SocketAddr public_v6 = SocketAddr::v6_addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 41234);
  EndpointAddr current = host_with(40);
  current.addrs.insert(public_v4);
  current.addrs.insert(public_v6);
  // An address the host does not hold (any more) is not added.
  const SocketAddr gone = SocketAddr::v4_addr({198, 51, 100, 1}, 1);

  // The host holds 42 direct addresses for 24 places. The two public ones it holds take two,
  // leaving 22 for the locals. `gone` stands between them, so skipping it must neither use up a
  // place nor end the search.
  const EndpointAddr code = pairing_code_addr(current, {public_v4, gone, public_v6});
  EXPECT_EQ(code.id, current.id);
  EXPECT_EQ(code.relay_urls(), current.relay_urls());
  const auto direct = code.direct_addrs();
  ASSERT_EQ(direct.size(), 24u);
  std::vector<SocketAddr> want;
  for (uint32_t i = 0; i < 22; ++i) want.push_back(local(i));
  // Priority decides only what is kept, not where it stands: the result is in the set's order,
  // with 10.x before 203.x and IPv4 before IPv6.
  want.push_back(public_v4);
  want.push_back(public_v6);
  EXPECT_EQ(direct, want);

  // Without public addresses: the first in the set's order.
  const auto plain = pairing_code_addr(host_with(40), {}).direct_addrs();
  ASSERT_EQ(plain.size(), 24u);
  EXPECT_EQ(plain.back(), local(23));

  // The code reads back as exactly what was chosen.
  auto parsed = Pairing::parse(Pairing::encode(Pairing{code, {}}));
  ASSERT_TRUE(parsed.ok()) << test_support::chain_text(parsed.error());
  EXPECT_EQ(parsed->addr, code);
}

TEST(PairingCodeAddr, RelayUrlsAreCutToTheBound) {
  const std::vector<std::string> relays = {"https://a.example/", "https://b.example/", "https://c.example/",
                                           "https://d.example/", "https://e.example/", "https://f.example/"};
  const EndpointAddr code = pairing_code_addr(host_with(2, relays), {});
  std::vector<std::string> kept;
  for (const auto& r : code.relay_urls()) kept.push_back(r.url);
  EXPECT_EQ(kept, std::vector<std::string>(relays.begin(), relays.begin() + 4));
  // Relays and direct addresses are bounded separately, so dropping two of the six relays costs no
  // direct address.
  EXPECT_EQ(code.direct_addrs().size(), 2u);
}

}  // namespace
}  // namespace quorvels
