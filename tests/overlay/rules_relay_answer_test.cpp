// The ways a connection answers its peer when a relay carries some of it,
// against a real relay of ours:
// - a peer heard through the relay while we send to it directly is
//   answered both ways (its direct path may be dead from its side), but
//   only until it is heard on the direct path again;
// - a server that hears a dialler's first flight through the relay after
//   hearing it directly sends its own first flight through the relay too,
//   at once.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "overlay/net/peer_path.hpp"
#include "relay_paths_fixture.hpp"
#include "support/fake_clock.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using quorvels::test_support::RelayProcess;

constexpr uint64_t ANSWER = 4ull << 20;

bool direct_path(const std::optional<SocketAddr>& path) { return path && !is_relay_path(*path); }
bool relayed_path(const std::optional<SocketAddr>& path) { return path && is_relay_path(*path); }

template <class F>
asio::awaitable<bool> path_turns(Endpoint& ep, const EndpointId& peer, F want) {
  auto until = std::chrono::steady_clock::now() + 30000ms;
  for (;;) {
    auto path = co_await ep.current_path(peer);
    if (want(path)) co_return true;
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(20ms);
  }
}

// Each stream: a request of one byte, 'd' for digesting what follows (see
// digest_streams' answer) or 'a' for ANSWER bytes sent back.
asio::awaitable<void> serve_both(std::shared_ptr<Connection> c) {
  for (;;) {
    auto bi = co_await c->accept_bi();
    if (!bi) co_return;
    std::array<uint8_t, 1> kind{};
    if (!co_await bi->recv.read_exact(kind)) continue;
    if (kind[0] == 'a') {
      std::vector<uint8_t> data(ANSWER, 0x42);
      if (co_await bi->send.write_all(data)) (void)co_await bi->send.finish();
      continue;
    }
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await bi->recv.read_some(buf);
      if (!n || *n == 0) break;
    }
    (void)co_await bi->send.finish();
  }
}

// Writes 16 KiB every few milliseconds on a 'd' stream until `stop` holds.
template <class F>
asio::awaitable<bool> stream_until(Connection& conn, F stop, std::chrono::milliseconds limit = 30000ms) {
  auto bi = co_await conn.open_bi();
  if (!bi) throw std::runtime_error("open_bi failed");
  std::array<uint8_t, 1> kind{'d'};
  if (!co_await bi->send.write_all(kind)) co_return false;
  std::vector<uint8_t> buf(16 * 1024, 0x17);
  auto until = std::chrono::steady_clock::now() + limit;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < until) {
    if (!co_await bi->send.write_all(buf)) co_return false;
    co_await sleep_for(5ms);
    done = co_await stop();
  }
  (void)co_await bi->send.finish();
  (void)co_await bi->recv.read_to_end(16);
  co_return done;
}

asio::awaitable<uint64_t> fetch_answer(Connection& conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) throw std::runtime_error("open_bi failed");
  std::array<uint8_t, 1> kind{'a'};
  if (!co_await bi->send.write_all(kind) || !co_await bi->send.finish()) co_return 0;
  auto got = co_await bi->recv.read_to_end(ANSWER);
  co_return got ? got->size() : 0;
}

TEST(OverlayRelayAnswer, APeerHeardDirectlyAgainIsAnsweredOnlyDirectly) {
  // The client's cable is cut while it streams to the server, so the client
  // moves to the relay and the server, which still trusts the direct path,
  // answers both ways. Once the cable is mended and both sides are direct
  // again, four mebibytes from the server to the client leave the relay's
  // byte count all but unchanged.
  RelayProcess relay;
  struct Seen {
    bool went_relayed = false;
    bool back_direct = false;
    uint64_t answered = 0;
    double relayed = 0;
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    EndpointOptions server_opts = quick(with_relay(relay.url()));
    server_opts.path_timings.trust = 6000ms;
    auto server = co_await start(1, server_opts);
    EndpointOptions client_opts = quick(with_relay(relay.url()));
    auto client_cable = cable(client_opts);
    auto client = co_await start(2, client_opts);
    co_await online(*server);
    co_await online(*client);
    server->serve(TEST_ALPN, serve_both);
    auto dialled = co_await client->dial(server->addr(), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto conn = *dialled;
    Seen out;
    const bool direct = co_await path_turns(*server, client->id(), direct_path) &&
                        co_await path_turns(*client, server->id(), direct_path);
    if (!direct) throw std::runtime_error("no direct path found");
    // Cut: the client goes through the relay while the server still trusts
    // the direct path and answers both ways.
    (*client_cable)->cut(true);
    auto client_relayed = [&]() -> asio::awaitable<bool> { co_return relayed_path(co_await client->current_path(server->id())); };
    out.went_relayed = co_await stream_until(*conn, client_relayed);
    (*client_cable)->cut(false);
    out.back_direct = co_await path_turns(*client, server->id(), direct_path) &&
                      co_await path_turns(*server, client->id(), direct_path);
    if (out.went_relayed && out.back_direct) {
      // A round trip on the direct path: the server hears the client there.
      auto a_round_trip = [] () -> asio::awaitable<bool> { co_return true; };
      (void)co_await stream_until(*conn, a_round_trip);
      const double before = relay.metric("quorvels_relay_bytes_relayed_total");
      out.answered = co_await fetch_answer(*conn);
      out.relayed = relay.metric("quorvels_relay_bytes_relayed_total") - before;
    }
    conn->close(0, "done");
    co_await client->close();
    co_await server->close();
    co_return out;
  }());
  ASSERT_TRUE(seen.went_relayed) << "the client never moved to the relay";
  ASSERT_TRUE(seen.back_direct) << "the paths did not come back direct";
  EXPECT_EQ(seen.answered, ANSWER);
  EXPECT_LT(seen.relayed, ANSWER / 4.0) << "the server kept answering through the relay too";
}

// Dials `to`, giving up after `limit` of real time (a guard for a dial that
// would wait for a clock that stands still).
asio::awaitable<Result<std::shared_ptr<Connection>>> dial_within(std::shared_ptr<Endpoint> ep, EndpointAddr to,
                                                                  std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer guard(ex, limit);
  auto got = co_await (ep->dial(to, TEST_ALPN) || guard.async_wait(asio::use_awaitable));
  if (got.index() == 1) co_return Error("no handshake within the guard's time");
  co_return std::get<0>(std::move(got));
}

TEST(OverlayRelayAnswer, AServerThatHearsTheDiallerThroughTheRelayAlsoSendsItsFirstFlightThere) {
  // The server's direct sends are lost (a firewall that lets no UDP out).
  // Both sides' clocks stand still, so no loss timer resends anything. The
  // dialler's first flight reaches the server directly and through the
  // relay; only the server's first flight, sent again the moment the
  // relay's copy came, can complete the handshake.
  RelayProcess relay;
  auto server_clock = quorvels::testing::FakeClock::make();
  auto client_clock = quorvels::testing::FakeClock::make();
  struct Seen {
    bool dialled = false;
    std::string error;
    bool relayed = false;
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    EndpointOptions server_opts = with_relay(relay.url());
    server_opts.clock = server_clock->clock();
    auto server_cable = cable(server_opts);
    auto server = co_await start(1, server_opts);
    EndpointOptions client_opts = with_relay(relay.url());
    client_opts.clock = client_clock->clock();
    auto client = co_await start(2, client_opts);
    co_await online(*server);
    co_await online(*client);
    (*server_cable)->cut_sends(true);
    server->serve(TEST_ALPN, [](std::shared_ptr<Connection> c) -> asio::awaitable<void> { (void)co_await c->closed(); });
    Seen out;
    auto dialled = co_await dial_within(client, server->addr(), 10000ms);
    out.dialled = dialled.ok();
    if (!dialled) out.error = dialled.error().message();
    if (dialled) {
      out.relayed = relayed_path(co_await client->current_path(server->id()));
      (*dialled)->close(0, "done");
    }
    co_await client->close();
    co_await server->close();
    // What still waits on a clock that stands still (a relay link's time
    // limit, its watchdog) would hold its task for ever, and the task the
    // clock: both clocks move on far enough for every such wait to end.
    server_clock->advance(std::chrono::hours(1));
    client_clock->advance(std::chrono::hours(1));
    co_await settle(server_clock);
    co_await settle(client_clock);
    co_return out;
  }());
  ASSERT_TRUE(seen.dialled) << seen.error;
  EXPECT_TRUE(seen.relayed) << "the client's path is not the relay's";
}

}  // namespace
}  // namespace quorvels::overlay::testing
