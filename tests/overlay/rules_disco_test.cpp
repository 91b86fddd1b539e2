// Path discovery's source checks and limits on a fake clock: a server whose
// time moves only when the test steps it, its clients' own paths cut once
// connected, and a socket of the test's that holds the clients' discovery
// keys and so speaks for them. A marker sent behind the socket's packets
// (support/quic_marker.hpp) tells when the server has handled them, so no
// test waits real time for something not to happen. Only the rule under
// test can then make the server trust, probe or take a candidate:
// - a pong counts only while its ping waits for it (five seconds);
// - a peer's call-me-maybe is taken at most twice a second;
// - a pong counts only for the peer whose ping it answers;
// - a path in use whose packets go unanswered is pinged at once.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "overlay/discovery/disco_message.hpp"
#include "overlay/net/path.hpp"
#include "support/fake_clock.hpp"
#include "support/overlay_fixture.hpp"
#include "support/packet_writers.hpp"
#include "support/quic_marker.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;
using quorvels::testing::FakeClock;

DiscoNonce voice_nonce() {
  DiscoNonce n;
  randombytes_buf(n.data(), n.size());
  return n;
}

// A loopback socket of the test's that holds discovery keys towards the
// server: the client's (speaker 0), and any other's added.
struct Voice {
  struct Speaker {
    EndpointId id;
    DiscoKey key;
  };
  // A discovery message the server sent here, opened, and whose key opened it.
  struct Heard {
    size_t as;
    DiscoMessage message;
  };

  asio::ip::udp::socket sock;
  SocketAddr target;
  EndpointId server_id;
  std::vector<Speaker> speakers;

  Voice(const asio::any_io_executor& ex, const Endpoint& server, const Endpoint& client)
      : sock(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        target(server.bound_addrs().at(0)),
        server_id(server.id()) {
    sock.non_blocking(true);
    add_speaker(client, 2);
  }

  // Speaks for `client` too, whose secret key is testing::key(n).
  size_t add_speaker(const Endpoint& client, uint8_t n) {
    speakers.push_back(Speaker{client.id(), *derive_disco_key(disco_secret_from_seed(testing::key(n)), client.id(), server_id)});
    return speakers.size() - 1;
  }

  SocketAddr addr() const { return SocketAddr::from(sock.local_endpoint()); }

  void send(const DiscoMessage& m, size_t as = 0) {
    const Speaker& s = speakers.at(as);
    auto packet = seal_disco_packet(s.key, s.id, server_id, m, voice_nonce());
    sock.send_to(asio::buffer(packet), target.udp());
  }
  void ping(size_t as = 0) {
    DiscoPing p;
    randombytes_buf(p.tx.data(), p.tx.size());
    send(p, as);
  }
  void call_me_maybe(const SocketAddr& candidate, size_t as = 0) {
    DiscoCallMeMaybe m;
    m.candidates.push_back(candidate);
    send(m, as);
  }
  void pong(const DiscoTxId& tx, size_t as = 0, std::optional<SocketAddr> observed = std::nullopt) {
    DiscoPong p;
    p.tx = tx;
    p.observed = observed;
    send(p, as);
  }

  // What the server sent here so far, opened; `negotiated` is set when the
  // answer to a marker (support/quic_marker.hpp) was among it, and `quic`
  // counts the other datagrams (the connection's, once its path is here).
  std::vector<Heard> heard(bool* negotiated = nullptr, size_t* quic = nullptr) {
    std::vector<Heard> out;
    std::array<uint8_t, 2048> buf;
    for (;;) {
      boost::system::error_code ec;
      size_t n = sock.receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      std::span<const uint8_t> packet(buf.data(), n);
      if (test_support::is_version_negotiation(packet)) {
        if (negotiated != nullptr) *negotiated = true;
        continue;
      }
      if (!is_disco_packet(packet)) {
        if (quic != nullptr) ++*quic;
        continue;
      }
      for (size_t i = 0; i < speakers.size(); ++i) {
        auto m = open_disco_packet(speakers[i].key, speakers[i].id, packet);
        if (m) out.push_back(Heard{i, std::move(*m)});
      }
    }
    return out;
  }

  // The pings the server sent here so far to speaker `as`, opened (what
  // came for the others is dropped).
  std::vector<DiscoPing> pings(size_t as = 0) {
    std::vector<DiscoPing> out;
    for (auto& h : heard()) {
      if (h.as == as && std::holds_alternative<DiscoPing>(h.message)) out.push_back(std::get<DiscoPing>(h.message));
    }
    return out;
  }
};

// Sends a marker from `voice` and reads until the server's answer to it:
// everything the server sent here while it handled what `voice` and the
// sockets before it sent (for at most ten seconds of real time: a guard,
// not a measurement).
asio::awaitable<std::vector<Voice::Heard>> heard_until_marker(Voice& voice, size_t* quic = nullptr) {
  auto marker = test_support::unknown_version_packet();
  voice.sock.send_to(asio::buffer(marker), voice.target.udp());
  std::vector<Voice::Heard> out;
  bool negotiated = false;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!negotiated) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the marker was never answered");
    co_await sleep_for(1ms);
    auto got = voice.heard(&negotiated, quic);
    out.insert(out.end(), got.begin(), got.end());
  }
  co_return out;
}

size_t count_pings(const std::vector<Voice::Heard>& heard, size_t as = 0) {
  return static_cast<size_t>(std::count_if(heard.begin(), heard.end(), [&](const Voice::Heard& h) {
    return h.as == as && std::holds_alternative<DiscoPing>(h.message);
  }));
}

// Polls `voice` for the server's pings for up to `limit` of real time, until
// at least one came.
asio::awaitable<std::vector<DiscoPing>> voice_pings_within(Voice& voice, std::chrono::milliseconds limit) {
  std::vector<DiscoPing> got;
  auto until = std::chrono::steady_clock::now() + limit;
  while (got.empty() && std::chrono::steady_clock::now() < until) {
    co_await sleep_for(5ms);
    got = voice.pings();
  }
  co_return got;
}

// A server on a fake clock with connected clients (testing::key(2), then
// key(3)...) whose own paths are cut; the server's sides of their
// connections are kept.
struct Bench {
  struct Client {
    std::shared_ptr<Endpoint> endpoint;
    std::shared_ptr<Connection> conn;
    std::shared_ptr<std::shared_ptr<CableWriter>> cable;
  };
  std::shared_ptr<FakeClock> clock = FakeClock::make();
  std::shared_ptr<Endpoint> server, client;
  std::shared_ptr<Connection> conn;
  std::vector<Client> clients;
  std::shared_ptr<std::vector<std::shared_ptr<Connection>>> served =
      std::make_shared<std::vector<std::shared_ptr<Connection>>>();

  static asio::awaitable<Bench> make(int count = 1) {
    Bench b;
    EndpointOptions server_opts = loopback_options();
    server_opts.clock = b.clock->clock();
    b.server = co_await start(1, server_opts);
    // The server's handler runs on its own strand; the test reads `served`
    // only after the clients are known, which is after their handshakes.
    auto served = b.served;
    auto mu = std::make_shared<std::mutex>();
    b.server->serve(TEST_ALPN, [served, mu](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      {
        std::lock_guard lock(*mu);
        served->push_back(c);
      }
      (void)co_await c->closed();
    });
    for (int i = 0; i < count; ++i) {
      Client c;
      EndpointOptions client_opts = loopback_options();
      c.cable = cable(client_opts);
      c.endpoint = co_await start(static_cast<uint8_t>(2 + i), client_opts);
      auto dialled = co_await c.endpoint->dial(b.server->addr(), TEST_ALPN);
      if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
      c.conn = *dialled;
      b.clients.push_back(c);
    }
    for (auto& c : b.clients) {
      auto known = [&]() -> asio::awaitable<bool> {
        co_return (co_await b.server->current_path(c.endpoint->id())).has_value();
      };
      for (int i = 0; i < 2000; ++i) {
        const bool is_known = co_await known();
        if (is_known) break;
        co_await sleep_for(5ms);
      }
      (*c.cable)->cut(true);
    }
    auto all_served = [&, mu] {
      std::lock_guard lock(*mu);
      return served->size() == b.clients.size();
    };
    const bool handed = co_await wait_until(all_served);
    if (!handed) throw std::runtime_error("the server never took the connections");
    b.client = b.clients.front().endpoint;
    b.conn = b.clients.front().conn;
    co_return b;
  }

  // Moves the server's time on by `d`, `tick` at a time (a discovery tick by
  // default), letting what each step made due happen.
  asio::awaitable<void> step(std::chrono::milliseconds d, std::chrono::milliseconds tick = 250ms) {
    for (auto left = d; left > 0ms; left -= std::min(left, tick)) {
      clock->advance(std::min(left, tick));
      co_await settle(clock);
    }
  }

  asio::awaitable<std::optional<SocketAddr>> path(size_t client_index = 0) {
    co_return co_await server->current_path(clients.at(client_index).endpoint->id());
  }

  asio::awaitable<void> close() {
    conn.reset();
    served->clear();
    for (auto& c : clients) c.conn.reset();
    for (auto& c : clients) co_await c.endpoint->close();
    client.reset();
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
    auto probes = co_await voice_pings_within(voice, 5000ms);
    out.probed = !probes.empty();
    if (out.probed) {
      co_await bench.step(c.answer_after);
      (void)voice.pings();  // later probes stay unanswered
      voice.pong(probes.front().tx);
      (void)co_await heard_until_marker(voice);  // the pong was handled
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
  // its candidate probed at once, before the server answers the marker
  // that the candidate sends right behind it; the second comes `gap` after
  // the first.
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
    auto first_heard = co_await heard_until_marker(first);
    out.first_probed = count_pings(first_heard) > 0;
    co_await bench.step(c.gap);
    voice.call_me_maybe(second.addr());
    auto second_heard = co_await heard_until_marker(second);
    out.second_probed = count_pings(second_heard) > 0;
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

struct WhosePongCase {
  const char* name;
  bool own_ping;  // the answer carries the ping's own transaction id
  bool trusted;
};

class DiscoPongOwner : public ::testing::TestWithParam<WhosePongCase> {};

TEST_P(DiscoPongOwner, APongCountsOnlyForThePeerWhosePingItAnswers) {
  // One socket of the test's speaks for both clients and pings the server
  // as each, which probes it back as each. Four seconds later it answers,
  // as the second client, one of the two probes: the second client's own,
  // or the first one's. Past the second client's own path's trust the
  // server moves it to the socket only if the answer made it trusted.
  ASSERT_GE(sodium_init(), 0);
  const WhosePongCase c = GetParam();
  struct Seen {
    bool probed = false;
    std::optional<SocketAddr> path;
    SocketAddr voice;
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    auto bench = co_await Bench::make(2);
    Voice voice(co_await asio::this_coro::executor, *bench.server, *bench.client);
    const size_t second = voice.add_speaker(*bench.clients.at(1).endpoint, 3);
    Seen out;
    out.voice = voice.addr();
    voice.ping(0);
    voice.ping(second);
    auto heard = co_await heard_until_marker(voice);
    std::optional<DiscoTxId> probe_of_first, probe_of_second;
    for (const auto& h : heard) {
      const auto* ping = std::get_if<DiscoPing>(&h.message);
      if (ping == nullptr) continue;
      if (h.as == 0) probe_of_first = ping->tx;
      if (h.as == second) probe_of_second = ping->tx;
    }
    out.probed = probe_of_first && probe_of_second;
    if (out.probed) {
      co_await bench.step(4000ms);
      (void)voice.heard();  // later probes stay unanswered
      voice.pong(c.own_ping ? *probe_of_second : *probe_of_first, second);
      (void)co_await heard_until_marker(voice);
      co_await bench.step(3500ms);
      out.path = co_await bench.path(1);
    }
    co_await bench.close();
    co_return out;
  }());
  ASSERT_TRUE(seen.probed) << "the server did not probe the socket as both clients";
  if (c.trusted) {
    EXPECT_EQ(seen.path, std::optional<SocketAddr>(seen.voice)) << "the answer to its own ping was not taken";
  } else {
    EXPECT_NE(seen.path, std::optional<SocketAddr>(seen.voice)) << "an answer to another peer's ping made a path trusted";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoPongOwner,
                         ::testing::Values(WhosePongCase{"ItsOwnPing", true, true},
                                           WhosePongCase{"AnotherPeersPing", false, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DiscoSuspects, APathInUseWhosePacketsGoUnansweredIsPingedWithTheSecondLossProbe) {
  // The socket answers the server's probe at once, so the server moves the
  // client to it (an answer beats the handshake's path, whose latency it
  // never measured). For a second the socket answers every ping at once
  // (packets that the client had not acknowledged when its cable was cut
  // may get the socket pinged). Then the server sends stream bytes, which
  // go to the socket and are never acknowledged, and the socket stays
  // silent. The server's time moves a millisecond at a time: the first
  // loss probe comes alone, the second with a ping of the path in use, long
  // before its next heartbeat (three seconds after the last ping).
  ASSERT_GE(sodium_init(), 0);
  struct Seen {
    bool moved = false;
    bool still_there = false;
    bool pinged = false;
    int flights = 0;  // steps that brought QUIC packets, up to the ping's
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    auto bench = co_await Bench::make();
    Voice voice(co_await asio::this_coro::executor, *bench.server, *bench.client);
    Seen out;
    // Answers every ping the server sent to the socket so far.
    auto answer = [&voice](const std::vector<Voice::Heard>& heard) {
      for (const auto& h : heard) {
        if (const auto* ping = std::get_if<DiscoPing>(&h.message)) voice.pong(ping->tx);
      }
    };
    voice.ping();
    answer(co_await heard_until_marker(voice));
    (void)co_await heard_until_marker(voice);
    out.moved = (co_await bench.path()) == std::optional<SocketAddr>(voice.addr());
    if (out.moved) {
      for (int i = 0; i < 50; ++i) {
        co_await bench.step(20ms);
        answer(co_await heard_until_marker(voice));
      }
      (void)co_await heard_until_marker(voice);
      out.still_there = (co_await bench.path()) == std::optional<SocketAddr>(voice.addr());
      auto served = bench.served->front();
      auto bi = co_await served->open_bi();
      if (!bi) throw std::runtime_error("open_bi failed: " + bi.error().message());
      std::vector<uint8_t> data(4096, 7);
      auto st = co_await bi->send.write_all(data);
      if (!st) throw std::runtime_error("write failed: " + st.error().message());
      // The stream's first flight.
      size_t quic = 0;
      (void)co_await heard_until_marker(voice, &quic);
      for (int ms = 0; ms < 1500 && !out.pinged; ++ms) {
        co_await bench.step(1ms);
        quic = 0;
        auto heard = co_await heard_until_marker(voice, &quic);
        if (quic > 0) ++out.flights;
        out.pinged = count_pings(heard) > 0;
      }
    }
    co_await bench.close();
    co_return out;
  }());
  ASSERT_TRUE(seen.moved) << "the server did not move the client to the socket that answered";
  ASSERT_TRUE(seen.still_there) << "the server left the socket that answers every ping";
  ASSERT_TRUE(seen.pinged) << "the path in use was not pinged when its packets went unanswered";
  // Packets that the client left unacknowledged may have counted already.
  EXPECT_GE(seen.flights, 1);
  EXPECT_LE(seen.flights, 2) << "the ping waited for a third loss probe";
}

// Moves the client to the socket: the server probes it after its ping, and
// the socket answers saying it saw the server at `observed`. True when the
// client's path is the socket's then.
asio::awaitable<bool> move_to_voice(Bench& bench, Voice& voice, const std::optional<SocketAddr>& observed) {
  voice.ping();
  auto heard = co_await heard_until_marker(voice);
  std::optional<DiscoTxId> probe;
  for (const auto& h : heard) {
    if (const auto* ping = std::get_if<DiscoPing>(&h.message)) probe = ping->tx;
  }
  if (!probe) co_return false;
  voice.pong(*probe, 0, observed);
  (void)co_await heard_until_marker(voice);
  co_return (co_await bench.path()) == std::optional<SocketAddr>(voice.addr());
}

// Ends the server's side of the client's connection and lets `idle` pass on
// the server's clock: the client is a peer without connections then.
asio::awaitable<void> leave_idle(Bench& bench, std::chrono::milliseconds idle) {
  for (auto& c : *bench.served) c->close(0, "done");
  bench.served->clear();
  co_await bench.step(idle, 1000ms);
}

struct IdlePeerCase {
  const char* name;
  std::chrono::milliseconds idle;
  bool known;
};

class DiscoIdlePeers : public ::testing::TestWithParam<IdlePeerCase> {};

TEST_P(DiscoIdlePeers, APeerWithoutConnectionsIsForgottenAfterTwoMinutes) {
  // A ping from the socket, as the client, is answered while the server
  // still knows the client, and dropped once it has forgotten it.
  ASSERT_GE(sodium_init(), 0);
  const IdlePeerCase c = GetParam();
  size_t pongs = 0;
  pongs = run([&]() -> asio::awaitable<size_t> {
    auto bench = co_await Bench::make();
    Voice voice(co_await asio::this_coro::executor, *bench.server, *bench.client);
    co_await leave_idle(bench, c.idle);
    (void)co_await heard_until_marker(voice);
    voice.ping();
    auto heard = co_await heard_until_marker(voice);
    co_await bench.close();
    co_return static_cast<size_t>(std::count_if(heard.begin(), heard.end(), [](const Voice::Heard& h) {
      return std::holds_alternative<DiscoPong>(h.message);
    }));
  }());
  EXPECT_EQ(pongs > 0, c.known);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoIdlePeers,
                         ::testing::Values(IdlePeerCase{"IdleForLessThanTwoMinutes", 110000ms, true},
                                           IdlePeerCase{"IdleForMoreThanTwoMinutes", 125000ms, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct AnswerCase {
  const char* name;
  std::chrono::milliseconds gap;  // between the peer's two call-me-maybes
  bool second_answered;
};

class DiscoIdleCallMeMaybe : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DiscoIdleCallMeMaybe, APeerWithoutConnectionsHearsOurAddressesOnceARoundWithWhatPongsTaughtUs) {
  // The socket becomes the client's path, answering with the address it saw
  // the server at; then the connection ends. A call-me-maybe from the
  // socket, as the client, is answered with the server's own (no ticks
  // answer for a peer without connections), naming the address the pong
  // taught it; a second one `gap` later only when a round interval (five
  // seconds) has passed since.
  ASSERT_GE(sodium_init(), 0);
  const AnswerCase c = GetParam();
  const SocketAddr observed = SocketAddr::v4_addr({127, 0, 0, 1}, 4242);
  struct Seen {
    bool moved = false;
    size_t first_answers = 0;
    bool first_names_observed = false;
    size_t second_answers = 0;
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    auto bench = co_await Bench::make();
    Voice voice(co_await asio::this_coro::executor, *bench.server, *bench.client);
    Seen out;
    out.moved = co_await move_to_voice(bench, voice, observed);
    if (out.moved) {
      co_await leave_idle(bench, 8000ms);
      (void)co_await heard_until_marker(voice);  // what the server sent while the connection ended
      voice.call_me_maybe(SocketAddr::v4_addr({127, 0, 0, 1}, 4343));
      for (const auto& h : co_await heard_until_marker(voice)) {
        const auto* cmm = std::get_if<DiscoCallMeMaybe>(&h.message);
        if (cmm == nullptr) continue;
        ++out.first_answers;
        const auto& named = cmm->candidates;
        if (std::find(named.begin(), named.end(), observed) != named.end()) out.first_names_observed = true;
      }
      co_await bench.step(c.gap);
      voice.call_me_maybe(SocketAddr::v4_addr({127, 0, 0, 1}, 4344));
      for (const auto& h : co_await heard_until_marker(voice)) {
        if (std::holds_alternative<DiscoCallMeMaybe>(h.message)) ++out.second_answers;
      }
    }
    co_await bench.close();
    co_return out;
  }());
  ASSERT_TRUE(seen.moved) << "the server did not move the client to the socket that answered";
  EXPECT_EQ(seen.first_answers, 1u);
  EXPECT_TRUE(seen.first_names_observed) << "the address a pong saw us at was not among our candidates";
  EXPECT_EQ(seen.second_answers, c.second_answered ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoIdleCallMeMaybe,
                         ::testing::Values(AnswerCase{"WithinARound", 600ms, false},
                                           AnswerCase{"ARoundLater", 5000ms, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct RebindCase {
  const char* name;
  std::chrono::milliseconds gap;  // between the two changes of network
  bool second_taken;
};

class DiscoNetworkChange : public ::testing::TestWithParam<RebindCase> {};

TEST_P(DiscoNetworkChange, AChangeOfNetworkStartsARoundAtMostOnceASecond) {
  // The socket is the client's path, trusted. A change of network makes
  // the server trust no path until it answers again, and start a round: it
  // tells the socket its addresses at once (the path in use gets its next
  // heartbeat as before). A second change `gap` later, with the same
  // ports, is taken (another call-me-maybe) only once a second has passed
  // since the first.
  ASSERT_GE(sodium_init(), 0);
  const RebindCase c = GetParam();
  struct Seen {
    bool moved = false;
    size_t first_calls = 0, second_calls = 0;
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    auto bench = co_await Bench::make();
    Voice voice(co_await asio::this_coro::executor, *bench.server, *bench.client);
    Seen out;
    out.moved = co_await move_to_voice(bench, voice, std::nullopt);
    // A first tick: whatever the handshake's round made due has gone.
    co_await bench.step(250ms);
    (void)co_await heard_until_marker(voice);
    if (out.moved) {
      auto count_calls = [](const std::vector<Voice::Heard>& heard) {
        return static_cast<size_t>(std::count_if(heard.begin(), heard.end(), [](const Voice::Heard& h) {
          return std::holds_alternative<DiscoCallMeMaybe>(h.message);
        }));
      };
      bench.server->network_changed();
      // A call on the server's strand: the change, posted before it, is done.
      (void)co_await bench.path();
      out.first_calls = count_calls(co_await heard_until_marker(voice));
      co_await bench.step(c.gap, 100ms);
      (void)co_await heard_until_marker(voice);
      bench.server->network_changed();
      (void)co_await bench.path();
      out.second_calls = count_calls(co_await heard_until_marker(voice));
    }
    co_await bench.close();
    co_return out;
  }());
  ASSERT_TRUE(seen.moved) << "the server did not move the client to the socket that answered";
  EXPECT_EQ(seen.first_calls, 1u) << "the peer was not told our addresses after the change of network";
  EXPECT_EQ(seen.second_calls, c.second_taken ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoNetworkChange,
                         ::testing::Values(RebindCase{"TooSoon", 900ms, false},
                                           RebindCase{"ASecondLater", 1000ms, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DiscoSelf, AnEndpointThatDialsItselfIsNoPeerOfItsOwnDiscovery) {
  // Its own id is never a peer: no path is chosen for it, whichever side
  // of the connection to itself asks.
  struct Seen {
    bool dialled = false;
    bool known = true;
  };
  Seen seen = run([]() -> asio::awaitable<Seen> {
    auto ep = co_await start(1);
    ep->serve(TEST_ALPN, [](std::shared_ptr<Connection> c) -> asio::awaitable<void> { (void)co_await c->closed(); });
    Seen out;
    auto dialled = co_await ep->dial(ep->addr(), TEST_ALPN);
    out.dialled = dialled.ok();
    out.known = (co_await ep->current_path(ep->id())).has_value();
    if (dialled) (*dialled)->close(0, "done");
    co_await ep->close();
    co_return out;
  }());
  ASSERT_TRUE(seen.dialled) << "the endpoint could not dial itself";
  EXPECT_FALSE(seen.known) << "the endpoint's own id became a peer of its discovery";
}

}  // namespace
}  // namespace quorvels::overlay::testing
