// NAT traversal with fake NATs (tests/support/fake_nat.hpp) in front of real
// endpoints and a real quorvels-relay: STUN through a NAT reports the NAT's
// mapping; two endpoints whose NATs let hole punching through move their
// relayed connection to a direct path through those NATs; two whose NATs do
// not stay on the relay, which carries the data. The network-namespace lab
// (tests/e2e/test_nat.py) covers the kernel's NATs and the whole bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "overlay/net/path.hpp"
#include "relay_paths_fixture.hpp"
#include "support/fake_nat.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;
using quorvels::test_support::RelayProcess;

constexpr Ipv4 DIALLER_PUBLIC_IP{127, 0, 0, 2};
constexpr Ipv4 ACCEPTOR_PUBLIC_IP{127, 0, 0, 3};

struct NatCase {
  const char* name;
  std::optional<NatKind> dialler;
  std::optional<NatKind> acceptor;
  // Hole punching can succeed: the connection must end on a direct path.
  bool direct;
};

// Failures name the case, not its bytes.
void PrintTo(const NatCase& c, std::ostream* os) { *os << c.name; }

class OverlayNat : public ::testing::TestWithParam<NatCase> {};

// One side: an endpoint and the NAT in front of it, if any.
struct Side {
  std::shared_ptr<Endpoint> ep;
  std::shared_ptr<FakeNat> nat;
  Ipv4 public_ip;

  // True when `path` leads to this side from outside: through its NAT's
  // public address, or to one of its own sockets when it has no NAT.
  bool reached_by(const std::optional<SocketAddr>& path) const {
    if (!path || is_relay_path(*path)) return false;
    if (nat) return !path->v6 && std::equal(public_ip.begin(), public_ip.end(), path->ip.begin());
    auto bound = ep->bound_addrs();
    return std::find(bound.begin(), bound.end(), *path) != bound.end();
  }
};

asio::awaitable<Side> start_side(uint8_t n, const std::optional<NatKind>& kind, Ipv4 public_ip,
                                 const RelayProcess& relay) {
  EndpointOptions opts = quick(with_relay(relay.url()));
  Side side;
  side.public_ip = public_ip;
  if (kind) side.nat = behind_nat(opts, *kind, public_ip);
  side.ep = co_await start(n, opts);
  co_await online(*side.ep);
  co_return side;
}

// STUN went out through the side's NAT: the relay reported the NAT's
// mapping toward it, and the endpoint publishes that address.
asio::awaitable<void> expect_mapping_published(const Side& side, const SocketAddr& stun) {
  if (!side.nat) co_return;
  auto reported = [&] {
    auto mapped = side.nat->public_addr_toward(stun);
    auto seen = side.ep->reflexive_addrs();
    return mapped && std::find(seen.begin(), seen.end(), *mapped) != seen.end();
  };
  EXPECT_TRUE(co_await wait_until(reported)) << "the relay did not report the NAT's mapping";
  auto mapped = side.nat->public_addr_toward(stun);
  auto direct = side.ep->addr().direct_addrs();
  EXPECT_TRUE(mapped && std::find(direct.begin(), direct.end(), *mapped) != direct.end())
      << "the NAT's mapping is not among the endpoint's addresses";
}

// Both ends' paths to each other, polled until `want(dialler's path,
// acceptor's path)` holds or `limit` passes.
template <class F>
asio::awaitable<bool> paths_become(const Side& dialler, const Side& acceptor, F want,
                                   std::chrono::milliseconds limit = 60000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto there = co_await dialler.ep->current_path(acceptor.ep->id());
    auto back = co_await acceptor.ep->current_path(dialler.ep->id());
    if (want(there, back)) co_return true;
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(20ms);
  }
}

TEST_P(OverlayNat, RelayedConnectionGoesDirectExactlyWhereTheNatsAllow) {
  const NatCase c = GetParam();
  RelayProcess relay;
  const SocketAddr stun = SocketAddr::parse(relay.stun()).value();
  run([&]() -> asio::awaitable<bool> {
    Side acceptor = co_await start_side(1, c.acceptor, ACCEPTOR_PUBLIC_IP, relay);
    Side dialler = co_await start_side(2, c.dialler, DIALLER_PUBLIC_IP, relay);

    co_await expect_mapping_published(acceptor, stun);
    co_await expect_mapping_published(dialler, stun);

    acceptor.ep->serve(TEST_ALPN, digest_streams);
    // Knowing only the relay: the handshake goes through it, and only path
    // discovery can find a direct path.
    auto dialled = co_await dialler.ep->dial(relay_only(*acceptor.ep), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto conn = *dialled;

    constexpr uint64_t TOTAL = 4 << 20;
    if (c.direct) {
      // Each end ends up at the other's NAT (or socket, without one).
      auto through_the_nats = [&](const std::optional<SocketAddr>& there, const std::optional<SocketAddr>& back) {
        return acceptor.reached_by(there) && dialler.reached_by(back);
      };
      EXPECT_TRUE(co_await paths_become(dialler, acceptor, through_the_nats)) << "no direct path found";
      const double relayed_before = relay.metric("quorvels_relay_bytes_relayed_total");
      EXPECT_TRUE(co_await send_and_check(*conn, TOTAL));
      EXPECT_LT(relay.metric("quorvels_relay_bytes_relayed_total") - relayed_before, 1.0 * (1 << 20))
          << "the bytes went through the relay";
    } else {
      // Each side's probes reached the other's NAT and were turned away
      // there, two rounds' worth at least: discovery had its chances.
      auto refused_both_ways = [&] {
        return dialler.nat->refused_from(ACCEPTOR_PUBLIC_IP) >= 6 && acceptor.nat->refused_from(DIALLER_PUBLIC_IP) >= 6;
      };
      EXPECT_TRUE(co_await wait_until(refused_both_ways)) << "the probes never reached the other NAT";
      auto relayed_both = [](const std::optional<SocketAddr>& there, const std::optional<SocketAddr>& back) {
        return there && is_relay_path(*there) && back && is_relay_path(*back);
      };
      EXPECT_TRUE(co_await paths_become(dialler, acceptor, relayed_both, 0ms)) << "left the relay";
      const double relayed_before = relay.metric("quorvels_relay_bytes_relayed_total");
      EXPECT_TRUE(co_await send_and_check(*conn, TOTAL));
      EXPECT_GE(relay.metric("quorvels_relay_bytes_relayed_total") - relayed_before, 1.0 * TOTAL);
      EXPECT_TRUE(co_await paths_become(dialler, acceptor, relayed_both, 0ms)) << "left the relay";
    }
    EXPECT_FALSE(conn->close_reason());
    conn->close(0, "done");
    co_await dialler.ep->close();
    co_await acceptor.ep->close();
    co_return true;
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OverlayNat,
    ::testing::Values(
        // Both sides keep their port for everyone: both probe at once, and
        // each one's probe opens its NAT for the other's.
        NatCase{"PortRestrictedConeBothSides", PORT_RESTRICTED_CONE, PORT_RESTRICTED_CONE, true},
        // A new port per destination is fine when the other side lets
        // anyone in.
        NatCase{"SymmetricToNoNat", SYMMETRIC, std::nullopt, true},
        // ...or lets in any port of an address it has sent to: the
        // symmetric side's probe arrives from a port nobody knew, and is
        // answered there.
        NatCase{"SymmetricToRestrictedCone", SYMMETRIC, RESTRICTED_CONE, true},
        // The symmetric side's probes come from ports the other side never
        // sent to, and its mapping toward the relay lets in only the relay.
        NatCase{"PortRestrictedConeToSymmetric", PORT_RESTRICTED_CONE, SYMMETRIC, false},
        NatCase{"SymmetricBothSides", SYMMETRIC, SYMMETRIC, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvels::overlay::testing
