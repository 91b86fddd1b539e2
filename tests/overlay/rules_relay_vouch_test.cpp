// Discovery's sender check for relayed packets, against a real relay of
// ours. A relay vouches for the sender of every packet it carries (that
// sender proved its key at login); a discovery packet that arrives through a
// relay counts only when the sender it names is the one the relay vouches
// for. Anyone who knows a peer's discovery key could otherwise speak for that
// peer from their own relay link, and have its answers sent to them.
//
// The test's own relay link sends the server a ping sealed as the server's
// connected client, then a QUIC packet of an unknown version, which the
// server answers with a version negotiation. Both answers take the same
// way back through the relay, in order: the link has its answer to the ping
// (if any) by the time the version negotiation comes.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "overlay/discovery/disco_message.hpp"
#include "overlay/relaying/relay_client.hpp"
#include "relay_paths_fixture.hpp"
#include "support/quic_marker.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using quorvels::test_support::is_version_negotiation;
using quorvels::test_support::RelayProcess;
using quorvels::test_support::unknown_version_packet;

struct RelayHeard {
  bool negotiated = false;  // the version negotiation came back
  bool answered = false;    // and before it, a pong to the forged ping
};

// On the link's strand: logs in as `link_seed`, sends the ping sealed as
// `client` and the marker, and reads what the server sends back until the
// marker's answer (for at most ten seconds of real time: a guard, not a
// measurement).
asio::awaitable<RelayHeard> speak_through_relay(std::string url, std::array<uint8_t, 32> link_seed, EndpointId server,
                                           EndpointId client, DiscoKey client_key) {
  RelayClientOptions options;
  options.url = std::move(url);
  options.secret_seed = link_seed;
  auto connected = co_await RelayClient::connect(options);
  if (!connected) throw std::runtime_error("relay link failed: " + connected.error().message());
  auto link = *connected;
  DiscoPing ping;
  randombytes_buf(ping.tx.data(), ping.tx.size());
  DiscoNonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  link->send(server, seal_disco_packet(client_key, client, server, ping, nonce));
  link->send(server, unknown_version_packet());
  RelayHeard heard;
  asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
  while (!heard.negotiated) {
    auto got = co_await (link->receive() || limit.async_wait(asio::use_awaitable));
    if (got.index() == 1) break;
    auto& event = std::get<0>(got);
    if (!event) break;
    auto* packet = std::get_if<RelayedPacket>(&*event);
    if (packet == nullptr || packet->src != server) continue;
    if (is_version_negotiation(packet->data)) {
      heard.negotiated = true;
    } else if (is_disco_packet(packet->data)) {
      auto m = open_disco_packet(client_key, client, packet->data);
      const auto* pong = m ? std::get_if<DiscoPong>(&*m) : nullptr;
      if (pong != nullptr && pong->tx == ping.tx) heard.answered = true;
    }
  }
  link->close();
  co_return heard;
}

struct VouchCase {
  const char* name;
  uint8_t link_key;  // the key the test's relay link logs in with
  bool answered;
};

class DiscoRelayVouch : public ::testing::TestWithParam<VouchCase> {};

TEST_P(DiscoRelayVouch, ARelayedDiscoveryPacketCountsOnlyForTheSenderTheRelayVouchesFor) {
  ASSERT_GE(sodium_init(), 0);
  const VouchCase c = GetParam();
  RelayProcess relay;
  RelayHeard heard = run([&]() -> asio::awaitable<RelayHeard> {
    auto server = co_await start(1, with_relay(relay.url()));
    co_await online(*server);
    // The client has no relay and is dialled straight: the test's link is
    // the only one that speaks for it at the relay.
    auto client = co_await start(2);
    server->serve(TEST_ALPN, [](std::shared_ptr<Connection> conn) -> asio::awaitable<void> {
      (void)co_await conn->closed();
    });
    EndpointAddr direct;
    direct.id = server->id();
    direct.addrs.insert(server->bound_addrs().at(0));
    auto dialled = co_await client->dial(direct, TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto conn = *dialled;
    auto known = [&]() -> asio::awaitable<bool> {
      co_return (co_await server->current_path(client->id())).has_value();
    };
    for (int i = 0; i < 2000; ++i) {
      const bool is_known = co_await known();
      if (is_known) break;
      co_await sleep_for(5ms);
    }
    const DiscoKey client_key = *derive_disco_key(disco_secret_from_seed(key(2)), client->id(), server->id());
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    RelayHeard out = co_await asio::co_spawn(
        strand, speak_through_relay(relay.url(), key(c.link_key), server->id(), client->id(), client_key),
        asio::use_awaitable);
    conn.reset();
    co_await client->close();
    co_await server->close();
    co_return out;
  }());
  ASSERT_TRUE(heard.negotiated) << "the server's answer to the unknown version never came back through the relay";
  EXPECT_EQ(heard.answered, c.answered);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoRelayVouch,
                         ::testing::Values(VouchCase{"VouchedForTheClaimedSender", 2, true},
                                           VouchCase{"VouchedForAnother", 9, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvels::overlay::testing
