// Relay paths with a real quorvels-relay process: the home relay, waiting
// until online, connections whose only path is the relay, a relay that is
// killed and restarted under a carried connection, links to a peer's own
// relay, and the public address from the relay's STUN port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "relay_paths_fixture.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quorvels::test_support::RelayProcess;

// Relay-only: the client's direct traffic is cut, so path discovery cannot
// move these connections off the relay.
EndpointOptions relay_bound(const std::string& url) {
  EndpointOptions o = with_relay(url);
  cable(o, true);
  return o;
}

TEST(OverlayRelay, WithoutRelaysAnEndpointIsOnlineAtOnceAndNamesNoRelay) {
  run([]() -> asio::awaitable<bool> {
    auto ep = co_await start(1);
    co_await online(*ep);
    EXPECT_FALSE(ep->home_relay());
    EXPECT_TRUE(ep->addr().relay_urls().empty());
    co_await ep->close();
    co_return true;
  }());
}

TEST(OverlayRelay, RelayOnlyAddressCarriesOneHundredMebibytesThroughTheRelay) {
  RelayProcess relay;
  constexpr uint64_t TOTAL = 100ull << 20;
  double seconds = run([&]() -> asio::awaitable<double> {
    auto server = co_await start(1, with_relay(relay.url()));
    auto client = co_await start(2, relay_bound(relay.url()));
    co_await online(*server);
    co_await online(*client);
    EXPECT_EQ(server->home_relay(), relay.url());
    auto relays = server->addr().relay_urls();
    EXPECT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays.at(0).url, relay.url());
    server->serve(TEST_ALPN, digest_streams);
    auto conn = co_await client->dial(relay_only(*server), TEST_ALPN);
    if (!conn) throw std::runtime_error("dial failed: " + conn.error().message());
    EXPECT_TRUE((*conn)->remote_id() == server->id());
    auto began = std::chrono::steady_clock::now();
    bool same = co_await send_and_check(**conn, TOTAL);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(same);
    (*conn)->close(0, "done");
    co_await client->close();
    co_await server->close();
    co_return took.count();
  }());
  std::printf("relayed %llu MiB in %.2f s: %.0f MB/s\n", static_cast<unsigned long long>(TOTAL >> 20), seconds,
              static_cast<double>(TOTAL) / seconds / 1e6);
  std::printf("relay: packets %.0f, dropped for a full queue %.0f\n", relay.metric("quorvels_relay_packets_relayed_total"),
              relay.metric("quorvels_relay_packets_dropped_total{reason=\"queue_full\"}"));
  // Every stream byte crossed the relay, inside QUIC packets.
  EXPECT_GE(relay.metric("quorvels_relay_bytes_relayed_total"), static_cast<double>(TOTAL));
}

TEST(OverlayRelay, OnlineWaitsForTheRelayAndACarriedConnectionOutlivesARelayRestart) {
  const uint16_t port = unused_port();
  const std::string url = url_of_port(port);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::optional<RelayProcess> relay;
  run([&]() -> asio::awaitable<bool> {
    auto server = co_await start(1, with_relay(url));
    auto client = co_await start(2, relay_bound(url));
    // No relay yet: not online.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer quiet(ex, 500ms);
    auto early = co_await (server->wait_online() || quiet.async_wait(asio::use_awaitable));
    EXPECT_EQ(early.index(), 1u) << "online without a relay";
    EXPECT_FALSE(server->home_relay());

    relay.emplace(std::vector<std::string>{}, listen);
    co_await online(*server);
    co_await online(*client);
    EXPECT_EQ(server->home_relay(), url);
    server->serve(TEST_ALPN, digest_streams);
    auto dialled = co_await client->dial(relay_only(*server), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto conn = *dialled;
    EXPECT_TRUE(co_await send_and_check(*conn, 1 << 20));

    // Killed: both links drop. Restarted where it was: they come back by
    // themselves, and the connection goes on through the new process.
    relay->stop(SIGKILL);
    relay.emplace(std::vector<std::string>{}, listen);
    EXPECT_TRUE(co_await send_and_check(*conn, 4 << 20));
    EXPECT_FALSE(conn->close_reason()) << conn->close_reason()->to_string();
    EXPECT_EQ(server->home_relay(), url);
    conn->close(0, "done");
    co_await client->close();
    co_await server->close();
    co_return true;
  }(), 1);  // one thread, this one: a relay started from another thread dies with it
  EXPECT_GE(relay->metric("quorvels_relay_bytes_relayed_total"), 4.0 * (1 << 20));
  EXPECT_TRUE(settles([&] { return relay->metric("quorvels_relay_clients") == 0.0; }));
}

TEST(OverlayRelay, AnEndpointThatCouldBindNoSocketStillHearsItsRelayAndBindsAgainLater) {
  RelayProcess relay;
  run([&]() -> asio::awaitable<bool> {
    // The server asks for one fixed port; a rebind to new ports then finds
    // it still held by the old socket and binds nothing at all.
    EndpointOptions server_opts = with_relay(relay.url());
    server_opts.bind_addrs = {SocketAddr::v4_addr({127, 0, 0, 1}, unused_port())};
    server_opts.path_timings.network_poll = 100ms;
    auto server = co_await start(1, server_opts);
    auto client = co_await start(2, relay_bound(relay.url()));
    co_await online(*server);
    co_await online(*client);
    server->serve(TEST_ALPN, digest_streams);
    auto conn = co_await client->dial(relay_only(*server), TEST_ALPN);
    if (!conn) throw std::runtime_error("dial failed: " + conn.error().message());
    EXPECT_TRUE(co_await send_and_check(**conn, 1 << 20));

    server->network_changed(/*new_ports=*/true);
    // Relayed packets need no socket: the connection goes on through the relay.
    EXPECT_TRUE(co_await send_and_check(**conn, 4 << 20));
    // And the endpoint binds its port again at a later look at the network.
    bool bound_again = co_await wait_until([&] { return !server->addr().direct_addrs().empty(); }, 20000ms);
    EXPECT_TRUE(bound_again);
    EXPECT_TRUE(co_await send_and_check(**conn, 1 << 20));
    conn->reset();
    co_await client->close();
    co_await server->close();
    co_return true;
  }());
}

TEST(OverlayRelay, HomeRelayIsOneThatAnswers) {
  RelayProcess live;
  // Accepts TCP connections (the kernel does) but never says a word.
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead_url = url_of_port(unused_port());
  const std::string silent_url = url_of_port(silent.local_endpoint().port());
  run([&]() -> asio::awaitable<bool> {
    std::vector<std::string> list;
    list.push_back(dead_url);
    list.push_back(silent_url);
    list.push_back(live.url());
    auto ep = co_await start(1, with_relays(list));
    co_await online(*ep);
    EXPECT_EQ(ep->home_relay(), live.url());
    auto relays = ep->addr().relay_urls();
    EXPECT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays.at(0).url, live.url());
    co_await ep->close();
    co_return true;
  }());
  // The endpoint closed its link, and no other: the relay is left with none.
  EXPECT_TRUE(settles([&] { return live.metric("quorvels_relay_clients") == 0.0; }));
}

TEST(OverlayRelay, LostHomeRelayIsReplacedByAnotherOfTheList) {
  std::optional<RelayProcess> first;
  std::optional<RelayProcess> second;
  first.emplace();
  second.emplace();
  std::vector<std::string> list;
  list.push_back(first->url());
  list.push_back(second->url());
  run([&]() -> asio::awaitable<bool> {
    auto ep = co_await start(1, with_relays(list));
    co_await online(*ep);
    const std::string home = ep->home_relay().value();
    auto& lost = home == first->url() ? first : second;
    const std::string other = home == first->url() ? second->url() : first->url();
    lost->stop(SIGKILL);
    bool moved = co_await wait_until([&] { return ep->home_relay() == other; }, 30000ms);
    EXPECT_TRUE(moved) << "home relay stayed " << ep->home_relay().value_or("(none)");
    co_await online(*ep);
    auto relays = ep->addr().relay_urls();
    EXPECT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays.at(0).url, other);
    co_await ep->close();
    co_return true;
  }());
}

TEST(OverlayRelay, PeerBehindAnotherRelayIsReachedThroughItsRelay) {
  RelayProcess server_relay;
  RelayProcess client_relay;
  run([&]() -> asio::awaitable<bool> {
    auto server = co_await start(1, with_relay(server_relay.url()));
    auto client = co_await start(2, relay_bound(client_relay.url()));
    co_await online(*server);
    co_await online(*client);
    EXPECT_EQ(client->home_relay(), client_relay.url());
    server->serve(TEST_ALPN, digest_streams);
    auto conn = co_await client->dial(relay_only(*server), TEST_ALPN);
    if (!conn) throw std::runtime_error("dial failed: " + conn.error().message());
    EXPECT_TRUE(co_await send_and_check(**conn, 1 << 20));
    (*conn)->close(0, "done");
    co_await client->close();
    co_await server->close();
    co_return true;
  }());
  EXPECT_GE(server_relay.metric("quorvels_relay_bytes_relayed_total"), 1.0 * (1 << 20));
  EXPECT_EQ(client_relay.metric("quorvels_relay_bytes_relayed_total"), 0.0);
}

TEST(OverlayRelay, HomeRelaysStunPortTellsThePublicAddress) {
  RelayProcess relay;
  run([&]() -> asio::awaitable<bool> {
    EndpointOptions opts = with_relay(relay.url());
    opts.bind_addrs = {SocketAddr::v4_addr({127, 0, 0, 1}, 0)};
    auto ep = co_await start(1, opts);
    co_await online(*ep);
    bool found = co_await wait_until([&] { return !ep->reflexive_addrs().empty(); }, 20000ms);
    EXPECT_TRUE(found);
    // On loopback the relay sees the socket's own address.
    auto bound = ep->bound_addrs();
    EXPECT_EQ(ep->reflexive_addrs(), bound);
    auto direct = ep->addr().direct_addrs();
    EXPECT_NE(std::find(direct.begin(), direct.end(), bound.at(0)), direct.end());
    co_await ep->close();
    co_return true;
  }());
  EXPECT_GE(relay.metric("quorvels_relay_stun_requests_total"), 1.0);
}

}  // namespace
}  // namespace quorvels::overlay::testing
