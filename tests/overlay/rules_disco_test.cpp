// Path discovery's source checks and limits on a fake clock: a server whose
// time moves only when the test steps it, its client's own path cut once
// connected, and a socket of the test's that holds the client's discovery
// key and so speaks for the client. Only the rule under test can then make
// the server trust, probe or take a candidate:
// - a pong counts only while its ping waits for it (five seconds);
// - a peer's call-me-maybe is taken at most twice a second.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>

#include "overlay/discovery/disco_message.hpp"
#include "overlay/net/path.hpp"
#include "support/fake_clock.hpp"
#include "support/overlay_fixture.hpp"
#include "support/packet_writers.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;
using quorvels::testing::FakeClock;

DiscoNonce fresh_nonce() {
  DiscoNonce n;
  randombytes_buf(n.data(), n.size());
  return n;
}

// A loopback socket of the test's that holds the client's discovery key
// towards the server.
struct Voice {
  asio::ip::udp::socket sock;
  SocketAddr target;
  EndpointId server_id, client_id;
  DiscoKey key;

  Voice(const asio::any_io_executor& ex, const Endpoint& server, const Endpoint& client)
      : sock(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        target(server.bound_addrs().at(0)),
        server_id(server.id()),
        client_id(client.id()),
        key(*derive_disco_key(disco_secret_from_seed(testing::key(2)), client_id, server_id)) {
    sock.non_blocking(true);
  }

  SocketAddr addr() const { return SocketAddr::from(sock.local_endpoint()); }

  void send(const DiscoMessage& m) {
    auto packet = seal_disco_packet(key, client_id, server_id, m, fresh_nonce());
    sock.send_to(asio::buffer(packet), target.udp());
  }
  void ping() {
    DiscoPing p;
    randombytes_buf(p.tx.data(), p.tx.size());
    send(p);
  }
  void call_me_maybe(const SocketAddr& candidate) {
    DiscoCallMeMaybe m;
    m.candidates.push_back(candidate);
    send(m);
  }
  void pong(const DiscoTxId& tx) {
    DiscoPong p;
    p.tx = tx;
    send(p);
  }

  // The pings the server sent here so far, opened.
  std::vector<DiscoPing> pings() {
    std::vector<DiscoPing> out;
    std::array<uint8_t, 2048> buf;
    for (;;) {
      boost::system::error_code ec;
      size_t n = sock.receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      auto m = open_disco_packet(key, client_id, std::span<const uint8_t>(buf.data(), n));
      if (m && std::holds_alternative<DiscoPing>(*m)) out.push_back(std::get<DiscoPing>(*m));
    }
    return out;
  }
};

// Polls `voice` for the server's pings for up to `limit` of real time, until
// at least one came.
asio::awaitable<std::vector<DiscoPing>> pings_within(Voice& voice, std::chrono::milliseconds limit) {
  std::vector<DiscoPing> got;
  auto until = std::chrono::steady_clock::now() + limit;
  while (got.empty() && std::chrono::steady_clock::now() < until) {
    co_await sleep_for(5ms);
    got = voice.pings();
  }
  co_return got;
}

// A server on a fake clock with a connected client whose own path is cut.
struct Bench {
  std::shared_ptr<FakeClock> clock = FakeClock::make();
  std::shared_ptr<Endpoint> server, client;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<std::shared_ptr<CableWriter>> client_cable;

  static asio::awaitable<Bench> make() {
    Bench b;
    EndpointOptions server_opts = loopback_options();
    server_opts.clock = b.clock->clock();
    EndpointOptions client_opts = loopback_options();
    b.client_cable = cable(client_opts);
    b.server = co_await start(1, server_opts);
    b.client = co_await start(2, client_opts);
    b.server->serve(TEST_ALPN, [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      (void)co_await c->closed();
    });
    auto dialled = co_await b.client->dial(b.server->addr(), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    b.conn = *dialled;
    auto known = [&]() -> asio::awaitable<bool> {
      co_return (co_await b.server->current_path(b.client->id())).has_value();
    };
    for (int i = 0; i < 2000; ++i) {
      const bool is_known = co_await known();
      if (is_known) break;
      co_await sleep_for(5ms);
    }
    (*b.client_cable)->cut(true);
    co_return b;
  }

  // Moves the server's time on by `d`, a discovery tick at a time, letting
  // what each step made due happen.
  asio::awaitable<void> step(std::chrono::milliseconds d) {
    for (auto left = d; left > 0ms; left -= std::min(left, 250ms)) {
      clock->advance(std::min(left, 250ms));
      co_await settle(clock);
    }
  }

  asio::awaitable<std::optional<SocketAddr>> path() { co_return co_await server->current_path(client->id()); }

  asio::awaitable<void> close() {
    conn.reset();
    co_await client->close();
    co_await server->close();
  }
};

struct LatePongCase {
  const char* name;
  std::chrono::milliseconds answer_after;
  bool trusted;
};

class DiscoRules : public ::testing::TestWithParam<LatePongCase> {};

TEST_P(DiscoRules, APongCountsOnlyWhileItsPingWaitsForIt) {
  // The test's socket pings the server, which probes it back at once; the
  // socket answers that probe `answer_after` later. Past the client's own
  // path's trust (seven seconds) the server moves to the socket only if the
  // answer made it trusted.
  ASSERT_GE(sodium_init(), 0);
  const LatePongCase c = GetParam();
  struct Seen {
    bool probed = false;
    std::optional<SocketAddr> path;
    SocketAddr voice;
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    auto bench = co_await Bench::make();
    Voice voice(co_await asio::this_coro::executor, *bench.server, *bench.client);
    Seen out;
    out.voice = voice.addr();
    voice.ping();
    auto probes = co_await pings_within(voice, 5000ms);
    out.probed = !probes.empty();
    if (out.probed) {
      co_await bench.step(c.answer_after);
      (void)voice.pings();  // later probes stay unanswered
      voice.pong(probes.front().tx);
      co_await sleep_for(100ms);  // the pong crosses loopback
      co_await bench.step(7500ms - c.answer_after);
      out.path = co_await bench.path();
    }
    co_await bench.close();
    co_return out;
  }());
  ASSERT_TRUE(seen.probed) << "the server never probed the socket";
  if (c.trusted) {
    EXPECT_EQ(seen.path, std::optional<SocketAddr>(seen.voice)) << "an answer in time was not taken";
  } else {
    EXPECT_NE(seen.path, std::optional<SocketAddr>(seen.voice)) << "an answer after its ping's time made a path trusted";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoRules,
                         ::testing::Values(LatePongCase{"InTime", 4750ms, true},
                                           LatePongCase{"TooLate", 5250ms, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct CallMeMaybeCase {
  const char* name;
  std::chrono::milliseconds gap;
  bool taken;
};

class DiscoCallMeMaybeRate : public ::testing::TestWithParam<CallMeMaybeCase> {};

TEST_P(DiscoCallMeMaybeRate, APeersCallMeMaybeIsTakenAtMostTwiceASecond) {
  // Two call-me-maybes, each naming a socket of the test's: a taken one has
  // its candidate probed at once (the clock stands still meanwhile); the
  // second comes `gap` after the first.
  ASSERT_GE(sodium_init(), 0);
  const CallMeMaybeCase c = GetParam();
  struct Seen {
    bool first_probed = false;
    bool second_probed = false;
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    auto bench = co_await Bench::make();
    auto ex = co_await asio::this_coro::executor;
    Voice voice(ex, *bench.server, *bench.client);
    Voice first(ex, *bench.server, *bench.client);
    Voice second(ex, *bench.server, *bench.client);
    Seen out;
    voice.call_me_maybe(first.addr());
    auto first_pings = co_await pings_within(first, 3000ms);
    out.first_probed = !first_pings.empty();
    co_await bench.step(c.gap);
    voice.call_me_maybe(second.addr());
    auto second_pings = co_await pings_within(second, c.taken ? 3000ms : 500ms);
    out.second_probed = !second_pings.empty();
    co_await bench.close();
    co_return out;
  }());
  EXPECT_TRUE(seen.first_probed) << "the first call-me-maybe was not taken";
  EXPECT_EQ(seen.second_probed, c.taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoCallMeMaybeRate,
                         ::testing::Values(CallMeMaybeCase{"TooSoon", 400ms, false},
                                           CallMeMaybeCase{"HalfASecondLater", 500ms, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvels::overlay::testing
