// Path discovery with real endpoints on loopback and a real quorvels-relay:
// a connection that starts on the relay moves to a direct path, falls back
// to the relay when the direct path is cut (the stream goes on unharmed, and
// at once, not at the next backed-off loss probe) and moves back when it is
// restored; a network change with new ports keeps the connection; forged
// and garbled discovery packets get no answer and move nothing.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>

#include "overlay/discovery/disco_message.hpp"
#include "overlay/net/path.hpp"
#include "relay_paths_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/quic_marker.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quorvels::test_support::RelayProcess;
using quorvels::testing::FakeClock;

bool is_direct(const std::optional<SocketAddr>& path) { return path && !is_relay_path(*path); }
bool is_relayed(const std::optional<SocketAddr>& path) { return path && is_relay_path(*path); }

// Polls `peer`'s path at `ep` until `want` holds for it.
template <class F>
asio::awaitable<bool> path_becomes(Endpoint& ep, const EndpointId& peer, F want,
                                   std::chrono::milliseconds limit = 30000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto path = co_await ep.current_path(peer);
    if (want(path)) co_return true;
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(20ms);
  }
}

// One stream that carries pattern bytes while the test changes paths under
// it; `check` finishes it and compares the peer's digest.
class SteadyStream {
 public:
  static asio::awaitable<SteadyStream> open(Connection& conn) {
    SteadyStream s;
    auto bi = co_await conn.open_bi();
    if (!bi) throw std::runtime_error("open_bi failed: " + bi.error().message());
    s.bi_ = std::make_shared<BiStream>(std::move(*bi));
    crypto_generichash_init(&s.hash_, nullptr, 0, 32);
    co_return s;
  }

  // Writes 16 KiB every few milliseconds until `done` holds or `limit` passes.
  template <class F>
  asio::awaitable<bool> send_until(F done, std::chrono::milliseconds limit = 30000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      bool ok = co_await done();
      if (ok) co_return true;
      if (std::chrono::steady_clock::now() > until) co_return false;
      fill_pattern(buf, total_, 11);
      crypto_generichash_update(&hash_, buf.data(), buf.size());
      auto st = co_await bi_->send.write_all(buf);
      if (!st) throw std::runtime_error("write failed: " + st.error().message());
      total_ += buf.size();
      co_await sleep_for(5ms);
    }
  }

  asio::awaitable<bool> check() {
    std::array<uint8_t, 40> want{};
    for (int i = 0; i < 8; ++i) want[static_cast<size_t>(i)] = static_cast<uint8_t>(total_ >> (8 * i));
    crypto_generichash_final(&hash_, want.data() + 8, 32);
    auto fin = co_await bi_->send.finish();
    if (!fin) throw std::runtime_error("finish failed: " + fin.error().message());
    std::array<uint8_t, 40> got{};
    auto r = co_await bi_->recv.read_exact(got);
    if (!r) throw std::runtime_error("reading the answer failed: " + r.error().message());
    co_return got == want;
  }

  uint64_t total() const { return total_; }

 private:
  std::shared_ptr<BiStream> bi_;
  crypto_generichash_state hash_{};
  uint64_t total_ = 0;
};

// The server's relay URL and id, plus direct addresses nobody answers at.
EndpointAddr relay_and_dead_ends(const Endpoint& ep) {
  EndpointAddr a = relay_only(ep);
  a.addrs.insert(SocketAddr::v4_addr({127, 0, 0, 1}, unused_port()));
  a.addrs.insert(SocketAddr::v4_addr({192, 0, 2, 1}, 9));
  return a;
}

TEST(OverlayDisco, RelayedConnectionGoesDirectFallsBackWhenCutAndReturns) {
  RelayProcess relay;
  run([&]() -> asio::awaitable<bool> {
    auto server = co_await start(1, quick(with_relay(relay.url())));
    EndpointOptions client_opts = quick(with_relay(relay.url()));
    auto client_cable = cable(client_opts);
    auto client = co_await start(2, client_opts);
    co_await online(*server);
    co_await online(*client);
    server->serve(TEST_ALPN, digest_streams);
    // Dialled knowing only the relay and addresses that do not answer: the
    // handshake can only complete through the relay.
    auto dialled = co_await client->dial(relay_and_dead_ends(*server), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto conn = *dialled;
    auto stream = co_await SteadyStream::open(*conn);

    // Both sides find the direct path, while the stream flows.
    auto both = [&](auto want) {
      return [&, want]() -> asio::awaitable<bool> {
        auto a = co_await client->current_path(server->id());
        auto b = co_await server->current_path(client->id());
        co_return want(a) && want(b);
      };
    };
    auto direct_both = both(is_direct);
    EXPECT_TRUE(co_await stream.send_until(direct_both)) << "no direct path found";

    // The direct path is cut: both sides go back to the relay, the stream
    // goes on.
    const double relayed_before = relay.metric("quorvels_relay_bytes_relayed_total");
    (*client_cable)->cut(true);
    auto relayed_both = both(is_relayed);
    EXPECT_TRUE(co_await stream.send_until(relayed_both)) << "no fallback to the relay";
    // What the relay carried, not what the client wrote: written bytes may
    // still wait in the stream's send buffer.
    auto relayed_a_mebibyte = [&]() -> asio::awaitable<bool> {
      co_return relay.metric("quorvels_relay_bytes_relayed_total") - relayed_before >= 1.0 * (1 << 20);
    };
    EXPECT_TRUE(co_await stream.send_until(relayed_a_mebibyte)) << "the cut-off stretch did not go through the relay";
    EXPECT_FALSE(conn->close_reason());

    // Restored: direct again.
    (*client_cable)->cut(false);
    EXPECT_TRUE(co_await stream.send_until(direct_both)) << "did not return to the direct path";
    EXPECT_TRUE(co_await stream.check());
    EXPECT_FALSE(conn->close_reason()) << conn->close_reason()->to_string();
    const double relayed_after = relay.metric("quorvels_relay_bytes_relayed_total");
    EXPECT_GE(relayed_after - relayed_before, 1.0 * (1 << 20)) << "the cut-off stretch went through the relay";
    conn->close(0, "done");
    co_await client->close();
    co_await server->close();
    co_return true;
  }());
}

TEST(OverlayDisco, AStreamCutOffGoesOnAtOnceWhenTheRelayTakesOver) {
  // While the direct path is dead the sender's loss probes go unanswered, and
  // each waits twice as long as the one before. The sender's time is a fake
  // clock's that moves with real time; once the sender moved to the relay,
  // it moves only up to just before the connection's loss detection timer:
  // no probe can fire after the move, so stream bytes cross the relay only
  // if the move itself restarts the stream. (Time still moves, for the
  // pacer; the timer moves on as acknowledgements come.)
  RelayProcess relay;
  auto clock = FakeClock::make();
  enum Ticking { running, watching, capped, stopped };
  std::atomic<int> ticking{running};
  auto dialled_conn = std::make_shared<std::shared_ptr<Connection>>();
  run([&]() -> asio::awaitable<bool> {
    auto server = co_await start(1, quick(with_relay(relay.url())));
    EndpointOptions client_opts = quick(with_relay(relay.url()));
    client_opts.clock = clock->clock();
    auto client_cable = cable(client_opts);
    auto client = co_await start(2, client_opts);
    // However the test ends, the clock stops ticking.
    struct StopTicking {
      std::atomic<int>& ticking;
      ~StopTicking() { ticking = stopped; }
    } stop_ticking{ticking};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [clock, client, server, dialled_conn, &ticking]() -> asio::awaitable<void> {
          constexpr uint64_t STEP_NS = 2'000'000;
          while (ticking != stopped) {
            if (ticking == watching && is_relayed(co_await client->current_path(server->id()))) ticking = capped;
            if (ticking == running || ticking == watching) {
              clock->advance(2ms);
            } else if (ticking == capped && *dialled_conn) {
              const uint64_t deadline = co_await (*dialled_conn)->loss_deadline();
              if (clock->now_ns() + STEP_NS < deadline) clock->advance(2ms);
            }
            co_await sleep_for(2ms);
          }
        },
        asio::detached);
    co_await online(*server);
    co_await online(*client);
    server->serve(TEST_ALPN, digest_streams);
    auto dialled = co_await client->dial(server->addr(), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto conn = *dialled;
    *dialled_conn = conn;
    // A stream that the direct path carried end to end: the handshake is
    // confirmed and the round trip measured before the cut. A cut in the
    // handshake's last flight would test the handshake's own resends.
    EXPECT_TRUE(co_await send_and_check(*conn, 1 << 20));
    EXPECT_TRUE(is_direct(co_await client->current_path(server->id()))) << "no direct path found";
    auto stream = co_await SteadyStream::open(*conn);
    auto a_mebibyte_written = [&]() -> asio::awaitable<bool> { co_return stream.total() >= (1u << 20); };
    EXPECT_TRUE(co_await stream.send_until(a_mebibyte_written));

    // From the cut to the move only discovery's small packets cross the
    // relay: the client's stream packets still go to the dead address.
    (*client_cable)->cut(true);
    const double relayed_at_cut = relay.metric("quorvels_relay_bytes_relayed_total");
    ticking = watching;
    // Two mebibytes wait in the stream, well within its send buffer.
    const uint64_t at_cut = stream.total();
    EXPECT_TRUE(co_await stream.send_until([&]() -> asio::awaitable<bool> {
      co_return stream.total() - at_cut >= (2u << 20);
    }));
    EXPECT_TRUE(co_await wait_until([&] { return ticking == capped; }, 30000ms)) << "no fallback to the relay";
    EXPECT_TRUE(co_await wait_until(
        [&] { return relay.metric("quorvels_relay_bytes_relayed_total") - relayed_at_cut >= 256.0 * 1024; },
        10000ms))
        << "the stream waited for a probe timer after the move";

    ticking = running;
    (*client_cable)->cut(false);
    EXPECT_TRUE(co_await stream.check());
    EXPECT_FALSE(conn->close_reason());
    conn->close(0, "done");
    co_await client->close();
    co_await server->close();
    co_return true;
  }());
}

TEST(OverlayDisco, AStreamGoesOnThroughTheRelayWhenItsSenderFindsTheDirectPathDeadFirst) {
  // The client's cable is cut while it streams. Its probes go unanswered,
  // so it gives the direct path up within a second or two and sends
  // through the relay; the server, which only acknowledges, trusts the
  // direct path for six seconds more. Heard through the relay, it answers
  // both ways at once (and checks the direct path): the stream goes on long
  // before its trust would have run out.
  RelayProcess relay;
  run([&]() -> asio::awaitable<bool> {
    EndpointOptions server_opts = quick(with_relay(relay.url()));
    server_opts.path_timings.trust = 6000ms;
    auto server = co_await start(1, server_opts);
    EndpointOptions client_opts = quick(with_relay(relay.url()));
    auto client_cable = cable(client_opts);
    auto client = co_await start(2, client_opts);
    co_await online(*server);
    co_await online(*client);
    server->serve(TEST_ALPN, digest_streams);
    auto dialled = co_await client->dial(server->addr(), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto conn = *dialled;
    EXPECT_TRUE(co_await send_and_check(*conn, 1 << 20));
    EXPECT_TRUE(co_await path_becomes(*server, client->id(), is_direct));
    EXPECT_TRUE(co_await path_becomes(*client, server->id(), is_direct));
    auto stream = co_await SteadyStream::open(*conn);
    EXPECT_TRUE(co_await stream.send_until([&]() -> asio::awaitable<bool> { co_return stream.total() >= (1u << 20); }));

    (*client_cable)->cut(true);
    const auto cut_at = std::chrono::steady_clock::now();
    const double relayed_at_cut = relay.metric("quorvels_relay_bytes_relayed_total");
    const uint64_t at_cut = stream.total();
    // A mebibyte more crosses the relay within four seconds of the cut.
    const bool went_on = co_await stream.send_until(
        [&]() -> asio::awaitable<bool> {
          co_return stream.total() - at_cut >= (2u << 20) &&
              relay.metric("quorvels_relay_bytes_relayed_total") - relayed_at_cut >= 1024.0 * 1024;
        },
        4000ms);
    EXPECT_TRUE(went_on) << "the stream waited for the server's trust in the dead path to run out";
    EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 6000ms);
    (*client_cable)->cut(false);
    EXPECT_TRUE(co_await stream.check());
    EXPECT_FALSE(conn->close_reason());
    conn->close(0, "done");
    co_await client->close();
    co_await server->close();
    co_return true;
  }());
}

TEST(OverlayDisco, AHandshakeCompletesThroughTheRelayWhenUdpIsBlockedOneWay) {
  // The dialler sends its first packets every way it knows, so the server
  // may first hear from the client directly. When the server's direct
  // answers never arrive (a firewall on the client's side that drops UDP
  // coming in, or one on the server's side that lets none out), only its
  // answers through the relay can complete the handshake.
  struct Case {
    const char* name;
    bool server_sends_blocked;  // else the client's sends
  };
  for (const Case& tc : {Case{"server to client blocked", true}, Case{"client to server blocked", false}}) {
    SCOPED_TRACE(tc.name);
    RelayProcess relay;
    run([&]() -> asio::awaitable<bool> {
      EndpointOptions server_opts = quick(with_relay(relay.url()));
      EndpointOptions client_opts = quick(with_relay(relay.url()));
      auto server_cable = cable(server_opts);
      auto client_cable = cable(client_opts);
      auto server = co_await start(1, server_opts);
      auto client = co_await start(2, client_opts);
      (*(tc.server_sends_blocked ? server_cable : client_cable))->cut_sends(true);
      co_await online(*server);
      co_await online(*client);
      server->serve(TEST_ALPN, digest_streams);
      auto dialled = co_await client->dial(server->addr(), TEST_ALPN);
      EXPECT_TRUE(dialled) << dialled.error().message();
      if (!dialled) co_return false;
      auto conn = *dialled;
      EXPECT_TRUE(co_await send_and_check(*conn, 4 << 20));
      EXPECT_TRUE(is_relayed(co_await client->current_path(server->id())));
      EXPECT_TRUE(is_relayed(co_await server->current_path(client->id())));
      EXPECT_FALSE(conn->close_reason());
      conn->close(0, "done");
      co_await client->close();
      co_await server->close();
      co_return true;
    }());
  }
}

TEST(OverlayDisco, NewPortsAfterANetworkChangeKeepTheConnection) {
  run([&]() -> asio::awaitable<bool> {
    auto server = co_await start(1, quick(loopback_options()));
    auto client = co_await start(2, quick(loopback_options()));
    server->serve(TEST_ALPN, digest_streams);
    auto dialled = co_await client->dial(server->addr(), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto conn = *dialled;
    EXPECT_TRUE(co_await send_and_check(*conn, 1 << 20));
    const auto old_bound = client->bound_addrs();

    client->network_changed(true);
    EXPECT_TRUE(co_await wait_until([&] { return client->bound_addrs() != old_bound; }));
    const auto new_bound = client->bound_addrs();
    EXPECT_NE(new_bound.at(0).port, old_bound.at(0).port);
    // The server hears from the new port and answers there.
    auto at_new_port = [&](const std::optional<SocketAddr>& p) {
      return p && std::find(new_bound.begin(), new_bound.end(), *p) != new_bound.end();
    };
    EXPECT_TRUE(co_await path_becomes(*server, client->id(), at_new_port));
    EXPECT_TRUE(co_await send_and_check(*conn, 4 << 20));
    EXPECT_FALSE(conn->close_reason());
    conn->close(0, "done");
    co_await client->close();
    co_await server->close();
    co_return true;
  }());
}

TEST(OverlayDisco, APeerBackWithTheSameKeyIsAnsweredWhereItIsNow) {
  run([&]() -> asio::awaitable<bool> {
    // The bridge's timings: the old path stays trusted for seconds after
    // its peer left, and with no relay nothing else would replace it. The
    // server's time is a fake clock's, so that time passes there without
    // real waiting and stands still while the peer comes back.
    auto clock = FakeClock::make();
    EndpointOptions server_opts = loopback_options();
    server_opts.clock = clock->clock();
    auto server = co_await start(1, server_opts);
    server->serve(TEST_ALPN, digest_streams);
    EndpointOptions first_opts = loopback_options();
    auto first_cable = cable(first_opts);
    auto first = co_await start(2, first_opts);
    auto dialled = co_await first->dial(server->addr(), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    EXPECT_TRUE(co_await send_and_check(**dialled, 64 << 10));
    // The connection settles for a heartbeat and more on the server's
    // clock; each step leaves the answers real time to come back.
    for (int i = 0; i < 35; ++i) {
      clock->advance(100ms);
      co_await settle(clock);
      co_await sleep_for(5ms);
    }
    const auto old_bound = first->bound_addrs();
    // Gone without a word, as behind a NAT: no close, and no ICMP error
    // that would make the server look again at once.
    (*first_cable)->cut(true);

    // The same identity again, as a restarted process, on other ports.
    auto again = co_await start(2);
    const auto new_bound = again->bound_addrs();
    EXPECT_NE(new_bound.at(0).port, old_bound.at(0).port);
    auto redialled = co_await again->dial(server->addr(), TEST_ALPN);
    if (!redialled) throw std::runtime_error("second dial failed: " + redialled.error().message());
    auto at_new_port = [&](const std::optional<SocketAddr>& p) {
      return p && std::find(new_bound.begin(), new_bound.end(), *p) != new_bound.end();
    };
    // With no time passing on the server, where the old path is still
    // trusted for seconds.
    EXPECT_TRUE(co_await path_becomes(*server, again->id(), at_new_port, 2000ms));
    EXPECT_TRUE(co_await send_and_check(**redialled, 64 << 10));
    (*redialled)->close(0, "done");
    co_await again->close();
    co_await first->close();
    co_await server->close();
    co_return true;
  }());
}

// Sends `packet` to `to` from `sock`, then a marker, and says whether
// anything came back before the marker's answer: what the endpoint sent here
// while it handled the packet (for at most ten seconds of real time: a guard,
// not a measurement).
asio::awaitable<bool> answered(asio::ip::udp::socket& sock, const SocketAddr& to, std::span<const uint8_t> packet) {
  co_await sock.async_send_to(asio::buffer(packet.data(), packet.size()), to.udp(), asio::use_awaitable);
  const auto marker = test_support::unknown_version_packet();
  co_await sock.async_send_to(asio::buffer(marker), to.udp(), asio::use_awaitable);
  asio::steady_timer guard(co_await asio::this_coro::executor, 10s);
  bool before = false;
  std::array<uint8_t, 2048> buf;
  for (;;) {
    auto got = co_await (sock.async_receive(asio::buffer(buf), asio::use_awaitable) ||
                         guard.async_wait(asio::use_awaitable));
    if (got.index() == 1) throw std::runtime_error("the marker was never answered");
    const size_t n = std::get<0>(got);
    if (test_support::is_version_negotiation(std::span(buf).first(n))) co_return before;
    before = true;
  }
}

TEST(OverlayDisco, ForgedAndGarbledDiscoveryPacketsAreIgnored) {
  ASSERT_GE(sodium_init(), 0);
  run([&]() -> asio::awaitable<bool> {
    auto server = co_await start(1, quick(loopback_options()));
    auto client = co_await start(2, quick(loopback_options()));
    server->serve(TEST_ALPN, digest_streams);
    auto dialled = co_await client->dial(server->addr(), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto conn = *dialled;
    EXPECT_TRUE(co_await path_becomes(*server, client->id(), is_direct));
    // The path may still move between the client's own sockets (IPv4 and
    // IPv6 loopback); what must never happen is a move to a sender that
    // only forged or replayed packets.
    const auto client_addrs = client->bound_addrs();
    auto on_the_client = [&](const std::optional<SocketAddr>& path) {
      if (!is_direct(path)) return false;
      for (const auto& a : client_addrs)
        if (a.port == path->port) return true;
      return false;
    };

    // Forgeries come from one socket, the control from another: the server
    // probes whoever sent it a genuine ping.
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket sock(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sock.non_blocking(true);
    asio::ip::udp::socket control(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    control.non_blocking(true);
    SocketAddr target = server->bound_addrs().at(0);
    if (target.v6) throw std::runtime_error("expected the IPv4 socket first");

    const EndpointId server_id = server->id();
    const EndpointId client_id = client->id();
    const EndpointId stranger_id = public_key_of(key(9));
    auto client_key = *derive_disco_key(disco_secret_from_seed(key(2)), client_id, server_id);
    auto stranger_key = *derive_disco_key(disco_secret_from_seed(key(9)), stranger_id, server_id);
    DiscoNonce nonce{};
    nonce[0] = 1;
    DiscoPing ping;
    ping.tx.fill(7);

    auto genuine = seal_disco_packet(client_key, client_id, server_id, ping, nonce);
    struct Case {
      const char* name;
      std::vector<uint8_t> packet;
    };
    std::vector<Case> cases;
    cases.push_back({"unknown sender", seal_disco_packet(stranger_key, stranger_id, server_id, ping, nonce)});
    cases.push_back({"the client's id with a stranger's key", seal_disco_packet(stranger_key, client_id, server_id, ping, nonce)});
    cases.push_back({"addressed to someone else", seal_disco_packet(client_key, client_id, stranger_id, ping, nonce)});
    {
      auto t = genuine;
      t[t.size() - 1] ^= 1;
      cases.push_back({"tampered tag", t});
      t = genuine;
      t[DISCO_HEADER_SIZE] ^= 0x80;
      cases.push_back({"tampered body", t});
      cases.push_back({"truncated", std::vector<uint8_t>(genuine.begin(), genuine.end() - 5)});
      t = genuine;
      t.resize(MAX_DISCO_PACKET + 10, 0);
      cases.push_back({"oversize", t});
      cases.push_back({"the magic alone", std::vector<uint8_t>(DISCO_MAGIC.begin(), DISCO_MAGIC.end())});
      std::vector<uint8_t> garbage(200);
      randombytes_buf(garbage.data(), garbage.size());
      std::copy(DISCO_MAGIC.begin(), DISCO_MAGIC.end(), garbage.begin());
      cases.push_back({"garbage after the magic", garbage});
    }
    for (const auto& c : cases) EXPECT_FALSE(co_await answered(sock, target, c.packet)) << c.name;

    // A pong nobody asked for, even a genuine one, moves nothing.
    DiscoPong pong;
    pong.tx.fill(3);
    pong.observed = SocketAddr::v4_addr({127, 0, 0, 1}, 1);
    EXPECT_FALSE(co_await answered(sock, target, seal_disco_packet(client_key, client_id, server_id, pong, nonce)));
    EXPECT_TRUE(on_the_client(co_await server->current_path(client_id)));

    // A genuine ping (we hold the client's key here) is answered: the
    // control, showing that the forgeries were refused for what they are.
    EXPECT_TRUE(co_await answered(control, target, genuine)) << "the control ping got no pong";
    // It made the control socket a candidate, but the path in use stays.
    EXPECT_TRUE(on_the_client(co_await server->current_path(client_id)));
    EXPECT_TRUE(co_await send_and_check(*conn, 1 << 20));
    EXPECT_FALSE(conn->close_reason());
    conn->close(0, "done");
    co_await client->close();
    co_await server->close();
    co_return true;
  }());
}

// What the server sends the client's id, opened with the client's key: each
// message with the socket it reached. Reads whatever `socks` hold now.
std::vector<std::pair<size_t, DiscoMessage>> disco_received(std::vector<asio::ip::udp::socket*> socks,
                                                            const DiscoKey& key, const EndpointId& receiver) {
  std::vector<std::pair<size_t, DiscoMessage>> out;
  std::array<uint8_t, 2048> buf;
  for (size_t i = 0; i < socks.size(); ++i) {
    for (;;) {
      boost::system::error_code ec;
      size_t n = socks[i]->receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      if (auto m = open_disco_packet(key, receiver, std::span<const uint8_t>(buf.data(), n))) out.emplace_back(i, *m);
    }
  }
  return out;
}

DiscoNonce fresh_nonce() {
  DiscoNonce n;
  randombytes_buf(n.data(), n.size());
  return n;
}

// Sends a marker from `sock` to `to` and reads until its answer: the
// discovery messages for `receiver` (opened with `key`) that `to` sent the
// socket before, while it handled what came before the marker (for at most
// ten seconds of real time: a guard, not a measurement).
asio::awaitable<std::vector<DiscoMessage>> before_marker(asio::ip::udp::socket& sock, const SocketAddr& to,
                                                         const DiscoKey& key, const EndpointId& receiver) {
  const auto marker = test_support::unknown_version_packet();
  co_await sock.async_send_to(asio::buffer(marker), to.udp(), asio::use_awaitable);
  asio::steady_timer guard(co_await asio::this_coro::executor, 10s);
  std::vector<DiscoMessage> out;
  std::array<uint8_t, 2048> buf;
  for (;;) {
    auto got = co_await (sock.async_receive(asio::buffer(buf), asio::use_awaitable) ||
                         guard.async_wait(asio::use_awaitable));
    if (got.index() == 1) throw std::runtime_error("the marker was never answered");
    const auto packet = std::span<const uint8_t>(buf.data(), std::get<0>(got));
    if (test_support::is_version_negotiation(packet)) co_return out;
    if (auto m = open_disco_packet(key, receiver, packet)) out.push_back(*m);
  }
}

template <class T>
int count_of(const std::vector<DiscoMessage>& heard) {
  return static_cast<int>(std::count_if(heard.begin(), heard.end(), [](const auto& m) { return std::holds_alternative<T>(m); }));
}

TEST(OverlayDisco, OnlyAPongFromThePingedAddressMakesItTrusted) {
  // The client's real path goes silent; two sockets of the test's, which
  // hold the client's key, become candidates. The server's pings to the
  // first are answered, but from the second: that trusts neither, and the
  // server stays where it was. Answered from where they went, the second
  // takes over: the control.
  ASSERT_GE(sodium_init(), 0);
  auto clock = FakeClock::make();
  run([&]() -> asio::awaitable<bool> {
    EndpointOptions client_opts = quick(loopback_options());
    auto client_cable = cable(client_opts);
    EndpointOptions server_opts = quick(loopback_options());
    server_opts.clock = clock->clock();
    auto server = co_await start(1, server_opts);
    auto client = co_await start(2, client_opts);
    server->serve(TEST_ALPN, digest_streams);
    auto dialled = co_await client->dial(server->addr(), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto conn = *dialled;
    EXPECT_TRUE(co_await path_becomes(*server, client->id(), is_direct));
    const auto real_path = co_await server->current_path(client->id());
    (*client_cable)->cut(true);

    auto ex = co_await asio::this_coro::executor;
    auto bound = [&] {
      asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      s.non_blocking(true);
      return s;
    };
    asio::ip::udp::socket asked = bound(), other = bound();
    const SocketAddr other_addr = SocketAddr::from(other.local_endpoint());
    const SocketAddr target = server->bound_addrs().at(0);
    const EndpointId server_id = server->id(), client_id = client->id();
    const DiscoKey client_key = *derive_disco_key(disco_secret_from_seed(key(2)), client_id, server_id);
    auto ping_from = [&](asio::ip::udp::socket& s) {
      DiscoPing ping;
      randombytes_buf(ping.tx.data(), ping.tx.size());
      auto packet = seal_disco_packet(client_key, client_id, server_id, ping, fresh_nonce());
      s.send_to(asio::buffer(packet), target.udp());
    };
    // Both become candidates, and the server probes them.
    ping_from(asked);
    ping_from(other);

    // Answers, from `other`, the pings that reached socket `which` so far
    // (a marker from it ends the look); how many. A marker from `other`
    // then shows that the server has handled the answers.
    auto answer_from_other = [&](asio::ip::udp::socket& which) -> asio::awaitable<int> {
      int answered = 0;
      for (auto& m : co_await before_marker(which, target, client_key, client_id)) {
        const auto* ping = std::get_if<DiscoPing>(&m);
        if (ping == nullptr) continue;
        DiscoPong pong;
        pong.tx = ping->tx;
        auto packet = seal_disco_packet(client_key, client_id, server_id, pong, fresh_nonce());
        other.send_to(asio::buffer(packet), target.udp());
        ++answered;
      }
      (void)co_await before_marker(other, target, client_key, client_id);
      co_return answered;
    };

    // Every ping to `asked` is answered from `other`, for four seconds of
    // the server's clock: well past the real path's trust.
    int misdirected = 0;
    for (int step = 0; step < 40; ++step) {
      clock->advance(100ms);
      co_await settle(clock);
      misdirected += co_await answer_from_other(asked);
    }
    EXPECT_GT(misdirected, 0) << "the server never probed the candidate";
    EXPECT_EQ(co_await server->current_path(client_id), real_path) << "a pong from elsewhere made a path trusted";

    // The control: answered where they went, `other` is trusted and chosen
    // (within ten seconds of the server's clock).
    auto answered_where_asked = [&]() -> asio::awaitable<bool> {
      for (int step = 0; step < 100; ++step) {
        clock->advance(100ms);
        co_await settle(clock);
        (void)co_await answer_from_other(other);
        if (co_await server->current_path(client_id) == std::optional<SocketAddr>(other_addr)) co_return true;
      }
      co_return false;
    };
    EXPECT_TRUE(co_await answered_where_asked());
    co_await client->close();
    co_await server->close();
    clock->advance(std::chrono::minutes(10));
    co_await settle(clock);
    co_return true;
  }());
}

// A socket of the test's that speaks for the client: it holds the client's
// discovery key towards the server, so what it seals the server takes as
// the client's own.
struct ClientsVoice {
  asio::ip::udp::socket sock;
  SocketAddr target;
  EndpointId server_id, client_id;
  DiscoKey key;

  ClientsVoice(const asio::any_io_executor& ex, const Endpoint& server, const Endpoint& client)
      : sock(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        target(server.bound_addrs().at(0)),
        server_id(server.id()),
        client_id(client.id()),
        key(*derive_disco_key(disco_secret_from_seed(testing::key(2)), client_id, server_id)) {
    sock.non_blocking(true);
  }

  // A fresh ping, sealed.
  std::vector<uint8_t> ping() const {
    DiscoPing p;
    randombytes_buf(p.tx.data(), p.tx.size());
    return seal_disco_packet(key, client_id, server_id, p, fresh_nonce());
  }
};

asio::awaitable<std::vector<DiscoMessage>> heard_before_marker(ClientsVoice& voice) {
  return before_marker(voice.sock, voice.target, voice.key, voice.client_id);
}


TEST(OverlayDisco, APingFromAPathNotTrustedNowIsAskedBackAtOnce) {
  // The server's rounds are a minute apart and try a candidate once: after
  // its first probe of the test's socket, only the rule under test can send
  // it another ping within seconds. After an outage, such a ping is the
  // first sign that the path works again.
  ASSERT_GE(sodium_init(), 0);
  auto clock = FakeClock::make();
  run([&]() -> asio::awaitable<bool> {
    EndpointOptions server_opts = quick(loopback_options());
    server_opts.path_timings.probe_tries = 1;
    server_opts.path_timings.round_interval = 60000ms;
    server_opts.path_timings.round_interval_max = 60000ms;
    server_opts.clock = clock->clock();
    auto server = co_await start(1, server_opts);
    auto client = co_await start(2, quick(loopback_options()));
    server->serve(TEST_ALPN, digest_streams);
    auto dialled = co_await client->dial(server->addr(), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    ClientsVoice voice(co_await asio::this_coro::executor, *server, *client);
    auto ping = [&] { voice.sock.send_to(asio::buffer(voice.ping()), voice.target.udp()); };
    // Pings from the server to the socket while `within` passes on its
    // clock, in steps that let what each step made due run.
    auto pings_within = [&](std::chrono::milliseconds within) -> asio::awaitable<int> {
      for (auto passed = 0ms; passed < within; passed += 100ms) {
        clock->advance(100ms);
        co_await settle(clock);
      }
      co_return count_of<DiscoPing>(co_await heard_before_marker(voice));
    };
    ping();
    EXPECT_GE(co_await pings_within(1500ms), 1) << "the new candidate was never probed";
    EXPECT_EQ(co_await pings_within(1500ms), 0) << "probed again without being asked";
    // Asked back at once: with no time passing.
    ping();
    EXPECT_EQ(co_await pings_within(0ms), 1) << "the ping was not asked back";
    co_await client->close();
    co_await server->close();
    clock->advance(std::chrono::minutes(10));
    co_await settle(clock);
    co_return true;
  }());
}

TEST(OverlayDisco, APeersDiscoveryPacketsAreTakenAtALimitedRate) {
  // A flood of genuine pings (the test holds the client's key) gets pongs
  // for a second's allowance of them, not one each.
  ASSERT_GE(sodium_init(), 0);
  constexpr int FLOOD = 400;
  auto clock = FakeClock::make();
  run([&]() -> asio::awaitable<bool> {
    EndpointOptions server_opts = quick(loopback_options());
    server_opts.clock = clock->clock();
    auto server = co_await start(1, server_opts);
    auto client = co_await start(2, quick(loopback_options()));
    server->serve(TEST_ALPN, digest_streams);
    auto dialled = co_await client->dial(server->addr(), TEST_ALPN);
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    ClientsVoice voice(co_await asio::this_coro::executor, *server, *client);
    // What came back is read as the flood goes, so that no answer is lost
    // to a full socket buffer.
    int pongs = 0;
    for (int i = 0; i < FLOOD; ++i) {
      co_await voice.sock.async_send_to(asio::buffer(voice.ping()), voice.target.udp(), asio::use_awaitable);
      for (auto& [socket, m] : disco_received({&voice.sock}, voice.key, voice.client_id)) {
        pongs += std::holds_alternative<DiscoPong>(m);
      }
    }
    // No time passes on the server's clock: the allowance is not renewed.
    pongs += count_of<DiscoPong>(co_await heard_before_marker(voice));
    EXPECT_GT(pongs, 0);
    EXPECT_LE(pongs, 64);
    co_await client->close();
    co_await server->close();
    // What still waits on the server's clock ends.
    clock->advance(std::chrono::minutes(10));
    co_await settle(clock);
    co_return true;
  }());
}

}  // namespace
}  // namespace quorvels::overlay::testing
