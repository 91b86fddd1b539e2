// Relay paths with a real quorvels-relay process: the home relay, waiting
// until online, connections whose only path is the relay, a relay that is
// killed and restarted under a carried connection, links to a peer's own
// relay, the public address from the relay's STUN port, and with several
// relays: the home relay chosen and changed by measured latency, and a
// connection that moves to another relay when its relay dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include "platform/runtime.hpp"
#include "relay_paths_fixture.hpp"
#include "support/held_port.hpp"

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

// Passes TCP connections on to a port of this machine, holding every chunk
// for the delay in force before passing it on, both ways: a relay further
// away. Runs on a thread of its own.
class DelayingProxy {
 public:
  explicit DelayingProxy(uint16_t target) : target_(target), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DelayingProxy() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void set_delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }

 private:
  using Socket = asio::ip::tcp::socket;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(as_value);
      if (ec) co_return;
      auto in = std::make_shared<Socket>(std::move(socket));
      auto out = std::make_shared<Socket>(io_);
      asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), target_);
      auto [cec] = co_await out->async_connect(to, as_value);
      if (cec) continue;
      asio::co_spawn(io_, pump(in, out), asio::detached);
      asio::co_spawn(io_, pump(out, in), asio::detached);
    }
  }

  asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::vector<uint8_t> buf(64 * 1024);
    asio::steady_timer timer(io_);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), as_value);
      if (ec) break;
      if (const int64_t d = delay_ms_.load(); d > 0) {
        timer.expires_after(std::chrono::milliseconds(d));
        co_await timer.async_wait(as_value);
      }
      auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                       as_value);
      if (wec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  const uint16_t target_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int64_t> delay_ms_{0};
  std::thread thread_;
};

// Dials relays through the ports in `via` (relay port -> proxy port); the
// URL, and so the login, stays the relay's own.
asio::awaitable<Result<asio::ip::tcp::socket>> dial_via(std::map<uint16_t, uint16_t> via, RelayTarget target) {
  if (auto it = via.find(target.port); it != via.end()) target.port = it->second;
  co_return co_await dial_direct(target);
}

RelayDialer dialer_via(std::map<uint16_t, uint16_t> via) {
  return [via](const RelayTarget& target) { return dial_via(via, target); };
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

// Sets `flag` once `ep` is online.
asio::awaitable<void> flag_online(std::shared_ptr<Endpoint> ep, std::shared_ptr<std::atomic<bool>> flag) {
  Status st = co_await ep->wait_online();
  if (st) *flag = true;
}

TEST(OverlayRelay, OnlineWaitsForTheRelayAndACarriedConnectionOutlivesARelayRestart) {
  // Held until the relay takes it, so that no other test does meanwhile.
  test_support::RefusingPort held(true);
  const uint16_t port = held.port();
  const std::string url = url_of_port(port);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::optional<RelayProcess> relay;
  run([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // No relay yet, only a door that shuts on every link that knocks.
    asio::ip::tcp::acceptor door(ex);
    door.open(asio::ip::tcp::v4());
    door.set_option(asio::socket_base::reuse_address(true));
    door.bind({asio::ip::make_address("127.0.0.1"), port});
    door.listen();
    auto server = co_await start(1, with_relay(url));
    auto went_online = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(ex, flag_online(server, went_online), asio::detached);
    // The server's link knocks, is shut out, and knocks again: the first
    // try has ended, and the server is not online.
    for (int knocks = 0; knocks < 2; ++knocks) {
      auto [ec, knock] = co_await door.async_accept(as_value);
      if (ec) throw std::runtime_error("no knock: " + ec.message());
    }
    door.close();
    EXPECT_FALSE(went_online->load()) << "online without a relay";
    EXPECT_FALSE(server->home_relay());

    relay.emplace(std::vector<std::string>{}, listen);
    auto client = co_await start(2, relay_bound(url));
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
  }());  // one thread, this one: a relay started from another thread dies with it
  EXPECT_GE(relay->metric("quorvels_relay_bytes_relayed_total"), 4.0 * (1 << 20));
  EXPECT_TRUE(settles([&] { return relay->metric("quorvels_relay_clients") == 0.0; }));
}

TEST(OverlayRelay, AnEndpointThatCouldBindNoSocketStillHearsItsRelayAndBindsAgainLater) {
  RelayProcess relay;
  // The server's fixed port, held on 127.0.0.1 by a socket of the test's, so
  // that the kernel gives it to no other socket that asks for any port; the
  // server binds it on 127.0.0.2, where nothing else binds.
  asio::io_context held_io;
  asio::ip::udp::socket held(held_io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = held.local_endpoint().port();
  run([&]() -> asio::awaitable<bool> {
    // The server asks for one fixed port; a rebind to new ports then finds
    // it still held by the old socket and binds nothing at all.
    EndpointOptions server_opts = with_relay(relay.url());
    server_opts.bind_addrs = {SocketAddr::v4_addr({127, 0, 0, 2}, port)};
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
  test_support::RefusingPort dead;
  const std::string dead_url = url_of_port(dead.port());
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

// Two relays of ours and the list that names both, for an endpoint that must
// move from one to the other.
struct TwoRelays {
  RelayProcess first;
  RelayProcess second;
  std::vector<std::string> list{first.url(), second.url()};

  // The relay whose URL is `url`, and the other one.
  RelayProcess& named(const std::string& url) { return url == first.url() ? first : second; }
  RelayProcess& other_than(const std::string& url) { return url == first.url() ? second : first; }
};

TEST(OverlayRelay, LostHomeRelayIsReplacedByAnotherOfTheList) {
  TwoRelays two;
  run([&]() -> asio::awaitable<bool> {
    auto ep = co_await start(1, with_relays(two.list));
    co_await online(*ep);
    const std::string home = ep->home_relay().value();
    const std::string other = two.other_than(home).url();
    two.named(home).stop(SIGKILL);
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

TEST(OverlayRelay, HomeRelayIsTheOneWithTheLowestMeasuredLatency) {
  RelayProcess near_relay;
  RelayProcess far_relay;
  DelayingProxy to_near(near_relay.port());
  DelayingProxy to_far(far_relay.port());
  // A round trip of 200 ms and more through the far relay.
  to_far.set_delay(100ms);
  std::map<uint16_t, uint16_t> via;
  via[near_relay.port()] = to_near.port();
  via[far_relay.port()] = to_far.port();
  run([&]() -> asio::awaitable<bool> {
    // The far relay first in the list: the order decides nothing.
    std::vector<std::string> list;
    list.push_back(far_relay.url());
    list.push_back(near_relay.url());
    EndpointOptions opts = with_relays(list);
    opts.relay_dialer = dialer_via(via);
    opts.relay_ping_interval = 100ms;
    auto ep = co_await start(1, opts);
    co_await online(*ep);
    EXPECT_EQ(ep->home_relay(), near_relay.url());
    // Both relays keep a link and the address record, home or not.
    auto both = [&] {
      return near_relay.metric("quorvels_relay_clients") == 1.0 && far_relay.metric("quorvels_relay_clients") == 1.0 &&
             near_relay.metric("quorvels_relay_directory_records") == 1.0 &&
             far_relay.metric("quorvels_relay_directory_records") == 1.0;
    };
    bool linked = co_await wait_until(both, 30000ms);
    EXPECT_TRUE(linked);

    // The near relay moves far away and the far one comes near: once the
    // pings have shown it, the home relay follows.
    to_near.set_delay(150ms);
    to_far.set_delay(0ms);
    bool moved = co_await wait_until([&] { return ep->home_relay() == far_relay.url(); }, 30000ms);
    EXPECT_TRUE(moved) << "home relay stayed " << ep->home_relay().value_or("(none)");
    auto relays = ep->addr().relay_urls();
    EXPECT_EQ(relays.size(), 1u);
    if (!relays.empty()) {
      EXPECT_EQ(relays.at(0).url, far_relay.url());
    }
    co_await online(*ep);
    co_await ep->close();
    co_return true;
  }());
}

TEST(OverlayRelay, ConnectionWhoseRelayDiesGoesOnThroughAnotherRelayOfBothLists) {
  TwoRelays two;
  run([&]() -> asio::awaitable<bool> {
    EndpointOptions server_opts = with_relays(two.list);
    cable(server_opts, true);
    EndpointOptions client_opts = with_relays(two.list);
    cable(client_opts, true);
    auto server = co_await start(1, server_opts);
    auto client = co_await start(2, client_opts);
    co_await online(*server);
    co_await online(*client);
    server->serve(TEST_ALPN, digest_streams);
    // Through the server's home relay, the only way the address offers.
    auto dialled = co_await client->dial(relay_only(*server), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto conn = *dialled;
    EXPECT_TRUE(co_await send_and_check(*conn, 1 << 20));
    const std::string home = server->home_relay().value();
    RelayProcess& other = two.other_than(home);
    const double before = other.metric("quorvels_relay_bytes_relayed_total");

    two.named(home).stop(SIGKILL);
    // Both ends look for each other through the relay that is left; the
    // connection never notices.
    EXPECT_TRUE(co_await send_and_check(*conn, 4 << 20));
    EXPECT_FALSE(conn->close_reason()) << conn->close_reason()->to_string();
    EXPECT_GE(other.metric("quorvels_relay_bytes_relayed_total") - before, 4.0 * (1 << 20));
    EXPECT_EQ(server->home_relay(), other.url());
    conn->close(0, "done");
    co_await client->close();
    co_await server->close();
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
