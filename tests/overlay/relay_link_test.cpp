// A relay link's reconnection on a fake clock: the pauses between failed
// attempts (from the minimum, doubling, capped, with jitter that takes at
// most half off), a link that stayed up long enough, or that we dropped
// ourselves, starting again from the minimum, reconnect() connecting at
// once, a failed attempt after reconnect() told as any link down, an
// attempt that hears nothing given up at its time limit, and the packets
// that wait while the link is down. The clock moves only when the test
// moves it; FakeClock::advance says how many waits came due, so "not yet"
// is exact, and real time is waited for only while an attempt runs.
//
// Then the relay client against a relay of the test's own script, for what
// a relay of ours never shows it: upgrade answers it must refuse, and the
// relay's pings it must answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlay/relaying/relay_link.hpp"
#include "relayproto/protocol.hpp"
#include "support/fake_clock.hpp"
#include "support/held_port.hpp"
#include "support/relay_process.hpp"

namespace quorvels::overlay::link_clock_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvels::test_support::RelayProcess;

std::string url_of_port(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// One RelayLink on an io_context that the test thread runs, with a fake
// clock, counting what its handlers heard.
class LinkOnFakeClock {
 public:
  LinkOnFakeClock(const std::string& url, Backoff backoff, std::chrono::milliseconds connect_timeout = 60s) {
    RelayClientOptions o;
    o.url = url;
    o.secret_seed.fill(7);
    o.clock = clock->clock();
    o.handshake_timeout = connect_timeout;
    RelayLink::Handlers h;
    h.on_up = [this](RelayLink&) { ++ups; };
    h.on_down = [this](RelayLink& link, const Error& why) {
      ++downs;
      last_error = why.chain().back();
      down_while_reconnecting.push_back(link.reconnecting());
    };
    link = std::make_shared<RelayLink>(asio::make_strand(asio::any_io_executor(io.get_executor())), o, backoff,
                                       std::move(h));
  }
  ~LinkOnFakeClock() {
    link->close();
    io.run_for(100ms);
    // An attempt under way goes on after close() until its time limit,
    // which waits on the clock: a wait the clock would hold for ever, and
    // with it the attempt, which holds the clock.
    clock->advance(std::chrono::hours(1));
    io.run_for(100ms);
  }

  // Runs the link until `done` holds; false after 20 s of real time (a
  // hang guard: every wait here is for an event, not for time to pass).
  bool until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io.run_for(2ms);
    }
    return true;
  }
  // Until `n` attempts have failed or links gone down, and the link waits
  // on the clock for its next attempt.
  bool paused_after(int n) {
    return until([&] { return downs == n && clock->pending() == 1 && clock->in_flight() == 0; });
  }

  asio::io_context io;
  std::shared_ptr<::quorvels::testing::FakeClock> clock = ::quorvels::testing::FakeClock::make();
  std::shared_ptr<RelayLink> link;
  int ups = 0;
  int downs = 0;
  std::string last_error;
  std::vector<bool> down_while_reconnecting;
};

TEST(RelayLinkBackoff, PausesDoubleFromTheMinimumUpToTheMaximumAndJitterTakesAtMostHalf) {
  // Nothing listens: every attempt fails at once. Each pause is `base` with
  // up to half taken off, base going 1, 2, 4 s and staying at the 4 s cap.
  test_support::RefusingPort refusing;
  LinkOnFakeClock t(url_of_port(refusing.port()), Backoff{1000ms, 4000ms});
  t.link->start();
  ASSERT_TRUE(t.paused_after(1)) << "the first attempt did not fail";
  const std::chrono::milliseconds bases[] = {1000ms, 2000ms, 4000ms, 4000ms, 4000ms};
  int failed = 1;
  for (auto base : bases) {
    SCOPED_TRACE("pause of base " + std::to_string(base.count()) + " ms after failure " + std::to_string(failed));
    // Just short of half the base: the pause goes on.
    EXPECT_EQ(t.clock->advance(base / 2 - 1ms), 0u) << "the pause ended before half its base";
    // At the base it has ended, and the next attempt runs and fails.
    EXPECT_EQ(t.clock->advance(base / 2 + 1ms), 1u) << "the pause lasted longer than its base";
    ASSERT_TRUE(t.paused_after(++failed)) << "no attempt after the pause";
    EXPECT_EQ(t.link->failures(), failed);
  }
  EXPECT_EQ(t.ups, 0);
}

struct StableCase {
  const char* name;
  std::chrono::milliseconds up_for;
  // The pause after the link went down: at most `longest`, at least `shortest`.
  std::chrono::milliseconds shortest;
  std::chrono::milliseconds longest;
  // Dropped and made again by reconnect() (after a change of network)
  // before the relay dies.
  bool reconnected = false;
};

class RelayLinkStable : public ::testing::TestWithParam<StableCase> {};

TEST_P(RelayLinkStable, ALinkUpForTenSecondsOrDroppedByUsStartsItsBackoffFromTheMinimumAgain) {
  const StableCase c = GetParam();
  ASSERT_GE(sodium_init(), 0);
  // Two failures first, while nothing listens: the pauses have grown to
  // 1 s by the time the relay is there, and the next would be of 2 s.
  test_support::RefusingPort held(true);
  const uint16_t port = held.port();
  LinkOnFakeClock t(url_of_port(port), Backoff{500ms, 4000ms});
  t.link->start();
  ASSERT_TRUE(t.paused_after(1));
  EXPECT_EQ(t.clock->advance(500ms), 1u);
  ASSERT_TRUE(t.paused_after(2));
  auto relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--stun", "127.0.0.1:0"}, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(t.clock->advance(1000ms), 1u);
  ASSERT_TRUE(t.until([&] { return t.ups == 1; })) << "the link did not come up: " << t.last_error;
  if (c.reconnected) {
    t.link->reconnect();
    ASSERT_TRUE(t.until([&] { return t.ups == 2; })) << "the link did not come back: " << t.last_error;
  }

  // Up for a while on the clock, then the relay dies under it.
  t.clock->advance(c.up_for);
  ASSERT_TRUE(t.until([&] { return t.clock->in_flight() == 0; }));
  const int downs = t.downs;
  relay->stop(SIGKILL);
  ASSERT_TRUE(t.paused_after(downs + 1)) << "the link did not notice its relay die";
  EXPECT_FALSE(t.down_while_reconnecting.back());
  EXPECT_EQ(t.clock->advance(c.shortest - 1ms), 0u) << "the pause was shorter than " << c.shortest.count() << " ms";
  EXPECT_EQ(t.clock->advance(c.longest - c.shortest + 1ms), 1u)
      << "the pause was longer than " << c.longest.count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayLinkStable,
    ::testing::Values(
        // From the minimum again: 500 ms at most.
        StableCase{"up_for_ten_seconds", 10000ms, 250ms, 500ms},
        // The pauses go on growing: the third is of 2 s, at least half that.
        StableCase{"up_for_just_under_ten_seconds", 9999ms, 1000ms, 2000ms},
        // A link we dropped ourselves starts again from the minimum: that
        // pause is skipped, and the next one is of 1 s at most.
        StableCase{"reconnected_a_moment_before", 0ms, 500ms, 1000ms, true}),
    [](const ::testing::TestParamInfo<StableCase>& p) { return std::string(p.param.name); });

TEST(RelayLinkBackoff, ReconnectConnectsAtOnceWhetherTheLinkIsUpOrPausing) {
  ASSERT_GE(sodium_init(), 0);
  // Pausing: nothing listens yet, the next attempt is seconds away on a
  // clock that does not move; reconnect() starts it now.
  test_support::RefusingPort held(true);
  const uint16_t port = held.port();
  LinkOnFakeClock t(url_of_port(port), Backoff{4000ms, 8000ms});
  t.link->start();
  ASSERT_TRUE(t.paused_after(1));
  RelayProcess relay({"--stun", "127.0.0.1:0"}, "127.0.0.1:" + std::to_string(port));
  t.link->reconnect();
  EXPECT_TRUE(t.link->reconnecting());
  ASSERT_TRUE(t.until([&] { return t.ups == 1; })) << "the pause was not cut short";
  EXPECT_FALSE(t.link->reconnecting());

  // Up: the link is dropped and made again, with no pause, and it was
  // down because we asked for it.
  t.link->reconnect();
  ASSERT_TRUE(t.until([&] { return t.ups == 2; })) << "the link waited before connecting again";
  ASSERT_EQ(t.downs, 2);
  EXPECT_TRUE(t.down_while_reconnecting.back());
  EXPECT_FALSE(t.link->reconnecting());
}

TEST(RelayLinkBackoff, AnAttemptThatHearsNothingIsGivenUpAtItsTimeLimit) {
  // The kernel takes the connection; nobody ever reads it.
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
  LinkOnFakeClock t(url_of_port(silent.local_endpoint().port()), Backoff{1000ms, 4000ms}, 3000ms);
  t.link->start();
  // The attempt's time limit waits on the clock.
  ASSERT_TRUE(t.until([&] { return t.clock->pending() == 1; }));
  EXPECT_EQ(t.clock->advance(2999ms), 0u);
  EXPECT_EQ(t.clock->advance(1ms), 1u);
  ASSERT_TRUE(t.until([&] { return t.downs == 1; }));
  EXPECT_EQ(t.last_error, "no answer within 3000 ms");
}

TEST(RelayLinkBackoff, AReconnectWhoseAttemptFailsIsALinkDownLikeAnyOther) {
  // reconnect() marks the link as down by our own wish only until the
  // attempt it starts has ended: when that attempt fails (the relay went
  // away meanwhile), the owner must hear of a link down as from any other
  // failure, or a relay lost after a change of network would keep its
  // standing, as home relay too, for as long as it stays away.
  test_support::RefusingPort refusing;
  LinkOnFakeClock t(url_of_port(refusing.port()), Backoff{4000ms, 8000ms});
  t.link->start();
  ASSERT_TRUE(t.paused_after(1));
  t.link->reconnect();
  EXPECT_TRUE(t.link->reconnecting());
  ASSERT_TRUE(t.until([&] { return t.downs >= 2; })) << "the attempt that reconnect() started did not fail";
  EXPECT_FALSE(t.down_while_reconnecting[1]) << "the failed attempt was told as a link down of our own wish";
  EXPECT_FALSE(t.link->reconnecting());
  EXPECT_EQ(t.ups, 0);
}

// Packets through a relay, as seen by another endpoint's client there.
asio::awaitable<void> receive_until(std::shared_ptr<RelayClient> client, std::vector<std::string>* got,
                                    std::string last) {
  for (;;) {
    auto e = co_await client->receive();
    if (!e.ok()) co_return;
    if (auto* p = std::get_if<RelayedPacket>(&*e)) {
      got->emplace_back(p->data.begin(), p->data.end());
      if (got->back() == last) co_return;
    }
  }
}

TEST(RelayLinkWaiting, UpToSixtyFourPacketsSentWhileTheLinkIsDownWaitAndGoOutOnceItIsUp) {
  ASSERT_GE(sodium_init(), 0);
  test_support::RefusingPort held(true);
  const uint16_t port = held.port();
  LinkOnFakeClock t(url_of_port(port), Backoff{4000ms, 8000ms});
  t.link->start();
  ASSERT_TRUE(t.paused_after(1));
  // The receiving endpoint is on the relay before the link comes up.
  RelayProcess relay({"--stun", "127.0.0.1:0"}, "127.0.0.1:" + std::to_string(port));
  auto peer = test_support::connect_client(t.io, relay, 1);
  const EndpointId to = test_support::id_of(1);
  for (int i = 0; i < 64; ++i) {
    const std::string text = "waiting " + std::to_string(i);
    EXPECT_TRUE(t.link->send(to, std::vector<uint8_t>(text.begin(), text.end()))) << text;
  }
  const std::string extra = "one too many";
  EXPECT_FALSE(t.link->send(to, std::vector<uint8_t>(extra.begin(), extra.end())))
      << "a 65th packet waited for the link";
  t.link->reconnect();
  ASSERT_TRUE(t.until([&] { return t.ups == 1; })) << "the link did not come up";
  EXPECT_EQ(t.link->failures(), 0) << "failed attempts are counted since the link was last up";
  // Sent once the link is up: it ends the count.
  const std::string last = "sent while up";
  ASSERT_TRUE(t.link->send(to, std::vector<uint8_t>(last.begin(), last.end())));
  std::vector<std::string> got;
  bool done = false;
  asio::co_spawn(t.io, receive_until(peer, &got, last), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(t.until([&] { return done; })) << "nothing ended the count";
  std::vector<std::string> want;
  for (int i = 0; i < 64; ++i) want.push_back("waiting " + std::to_string(i));
  want.push_back(last);
  EXPECT_EQ(got, want);
  peer->close();
  t.io.run_for(10ms);
}

// --- The relay client against a relay of the test's own script: what the
// client must refuse or answer, which a relay of ours never puts to it
// within a test's time. ---

// One TCP connection served step by step: the answer to the upgrade
// request, a challenge, the login read and answered with the server info;
// then frames both ways as the test asks.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), socket_(io) {}
  std::string url() const { return url_of_port(acceptor_.local_endpoint().port()); }

  // Serves the connection up to the login's answer; `logged_in` after.
  asio::awaitable<void> serve(std::string upgrade_answer) {
    co_await acceptor_.async_accept(socket_, asio::use_awaitable);
    asio::streambuf request;
    co_await asio::async_read_until(socket_, request, "\r\n\r\n", asio::use_awaitable);
    std::vector<uint8_t> out(upgrade_answer.begin(), upgrade_answer.end());
    relayproto::Challenge challenge;
    challenge.nonce.fill(3);
    const auto frame = relayproto::encode_frame(challenge);
    out.insert(out.end(), frame.begin(), frame.end());
    co_await asio::async_write(socket_, asio::buffer(out), asio::use_awaitable);
    auto login = co_await read_frame();
    (void)login;
    relayproto::ServerInfo info;
    info.keepalive_seconds = 60;
    co_await send(info);
    // A client announces what it takes right after its login; this relay,
    // like one of an older version, announces nothing.
    client_features = co_await read_frame();
    logged_in = true;
  }
  // The next frame from the client.
  asio::awaitable<std::pair<uint8_t, std::vector<uint8_t>>> read_frame() {
    std::vector<uint8_t> header(relayproto::FRAME_HEADER_SIZE);
    co_await asio::async_read(socket_, asio::buffer(header), asio::use_awaitable);
    const uint32_t len = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 8) | header[4];
    std::vector<uint8_t> payload(len);
    co_await asio::async_read(socket_, asio::buffer(payload), asio::use_awaitable);
    co_return std::pair<uint8_t, std::vector<uint8_t>>(header[0], std::move(payload));
  }
  asio::awaitable<void> send(relayproto::Frame frame) {
    const auto bytes = relayproto::encode_frame(frame);
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }

  bool logged_in = false;
  std::pair<uint8_t, std::vector<uint8_t>> client_features;

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
};

// Runs `io` until `done` holds; false after 20 s of real time (a hang guard).
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.run_for(2ms);
  }
  return true;
}

// Connects a relay client to `url`; the outcome lands in `out`.
asio::awaitable<void> connect_into(RelayClientOptions options, std::optional<Result<std::shared_ptr<RelayClient>>>* out) {
  auto r = co_await RelayClient::connect(std::move(options));
  out->emplace(std::move(r));
}

// Answers the upgrade as a relay of ours does, and logs a client in to
// `relay` on `clock`; throws when that fails.
std::shared_ptr<RelayClient> log_in_to(asio::io_context& io, ScriptedRelay& relay, Clock clock = Clock()) {
  asio::co_spawn(io, relay.serve("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
                                     std::string(relayproto::UPGRADE_TOKEN) + "\r\n\r\n"),
                 [](std::exception_ptr) {});
  RelayClientOptions o;
  o.url = relay.url();
  o.secret_seed.fill(7);
  o.clock = std::move(clock);
  std::optional<Result<std::shared_ptr<RelayClient>>> outcome;
  asio::co_spawn(io, connect_into(o, &outcome), asio::detached);
  if (!run_until(io, [&] { return outcome.has_value() && relay.logged_in; })) {
    throw std::runtime_error("the client never logged in to the scripted relay");
  }
  if (!outcome->ok()) throw std::runtime_error(outcome->error().message());
  return **outcome;
}

// Keeps a receive pending on `client` (which is what reads the relay's
// frames), noting every event, until the link ends.
asio::awaitable<void> note_events(std::shared_ptr<RelayClient> client, std::vector<RelayEvent>* events) {
  for (;;) {
    auto e = co_await client->receive();
    if (!e.ok()) co_return;
    events->push_back(std::move(*e));
  }
}

TEST(RelayClientHandshake, OnlyAnUpgradeToTheRelayProtocolOpensTheLink) {
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    const char* name;
    std::string answer;
    bool opens;
  };
  const std::string token(relayproto::UPGRADE_TOKEN);
  const Case cases[] = {
      {"101 to the relay protocol", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + token + "\r\n\r\n",
       true},
      {"200 naming the relay protocol", "HTTP/1.1 200 OK\r\nUpgrade: " + token + "\r\nContent-Length: 0\r\n\r\n", false},
      {"101 to another protocol", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedRelay relay(io);
    asio::co_spawn(io, relay.serve(c.answer), [](std::exception_ptr) {});
    RelayClientOptions o;
    o.url = relay.url();
    o.secret_seed.fill(7);
    std::optional<Result<std::shared_ptr<RelayClient>>> outcome;
    asio::co_spawn(io, connect_into(o, &outcome), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->ok(), c.opens) << (outcome->ok() ? std::string("the link opened") : outcome->error().message());
    if (outcome->ok()) (**outcome)->close();
    io.run_for(10ms);
  }
}

TEST(RelayClientHandshake, TheRelaysPingsAreAnsweredWithTheirOwnData) {
  // A relay takes a link it hears nothing from for a while as dead: an idle
  // endpoint is heard only through its answers to the relay's pings.
  ASSERT_GE(sodium_init(), 0);
  asio::io_context io;
  ScriptedRelay relay(io);
  auto client = log_in_to(io, relay);
  std::vector<RelayEvent> events;
  asio::co_spawn(io, note_events(client, &events), asio::detached);
  relayproto::Ping ping;
  for (size_t i = 0; i < ping.data.size(); ++i) ping.data[i] = static_cast<uint8_t>(0xa0 + i);
  std::optional<std::pair<uint8_t, std::vector<uint8_t>>> answer;
  auto ask = [](ScriptedRelay* r, relayproto::Ping p,
                std::optional<std::pair<uint8_t, std::vector<uint8_t>>>* out) -> asio::awaitable<void> {
    co_await r->send(p);
    auto f = co_await r->read_frame();
    out->emplace(std::move(f));
  };
  asio::co_spawn(io, ask(&relay, ping, &answer), [](std::exception_ptr) {});
  ASSERT_TRUE(run_until(io, [&] { return answer.has_value(); })) << "the ping was not answered";
  auto frame = relayproto::decode_frame(answer->first, answer->second);
  ASSERT_TRUE(frame.ok());
  auto* pong = std::get_if<relayproto::Pong>(&*frame);
  ASSERT_NE(pong, nullptr) << "answered with a " << relayproto::frame_name(answer->first) << " frame";
  EXPECT_EQ(pong->data, ping.data);
  EXPECT_TRUE(events.empty()) << "the relay's ping was handed on as an event";
  client->close();
  io.run_for(10ms);
}


// Reads `n` frames from the client into `out`.
asio::awaitable<void> read_frames(ScriptedRelay* relay, size_t n, std::vector<std::pair<uint8_t, std::vector<uint8_t>>>* out) {
  for (size_t i = 0; i < n; ++i) out->push_back(co_await relay->read_frame());
}

TEST(RelayClientHandshake, ARelayThatAnnouncesNoBatchesGetsSinglePackets) {
  // The client says it takes batches; a relay that says nothing of the
  // kind (an older one) gets a burst as one frame per packet.
  ASSERT_GE(sodium_init(), 0);
  asio::io_context io;
  ScriptedRelay relay(io);
  auto client = log_in_to(io, relay);
  auto features = relayproto::decode_frame(relay.client_features.first, relay.client_features.second);
  ASSERT_TRUE(features.ok());
  ASSERT_TRUE(std::holds_alternative<relayproto::Features>(*features))
      << "the client began with a " << relayproto::frame_name(relay.client_features.first) << " frame";
  EXPECT_TRUE(std::get<relayproto::Features>(*features).bits & relayproto::FEATURE_PACKET_BATCHES);
  std::vector<RelayEvent> events;
  asio::co_spawn(io, note_events(client, &events), asio::detached);
  io.run_for(10ms);
  EXPECT_FALSE(client->relay_takes_batches());
  EndpointId peer;
  peer.bytes.fill(9);
  std::vector<uint8_t> burst(3 * 1200);
  ASSERT_TRUE(client->send_burst(peer, burst.data(), burst.size(), 1200));
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> frames;
  asio::co_spawn(io, read_frames(&relay, 3, &frames), [](std::exception_ptr) {});
  ASSERT_TRUE(run_until(io, [&] { return frames.size() == 3; }));
  for (const auto& f : frames) {
    EXPECT_EQ(f.first, static_cast<uint8_t>(relayproto::FrameType::send_packet)) << relayproto::frame_name(f.first);
    EXPECT_EQ(f.second.size(), 32u + 1200u);
  }
  client->close();
  io.run_for(10ms);
}

// Sends `frames` in order from the scripted relay; `done` once written.
asio::awaitable<void> send_frames(ScriptedRelay* relay, std::vector<relayproto::Frame> frames, bool* done) {
  for (const auto& f : frames) co_await relay->send(f);
  *done = true;
}

// Reads the next frame from the client into `out`.
asio::awaitable<void> read_into(ScriptedRelay* relay, std::optional<std::pair<uint8_t, std::vector<uint8_t>>>* out) {
  auto f = co_await relay->read_frame();
  out->emplace(std::move(f));
}

TEST(RelayClientHandshake, OnlyTheAnswerToOurOwnPingIsARoundTrip) {
  // A pong that carries other data than our ping's counts as a sign of life
  // only; the round trip is measured to the answer with our ping's data. A
  // packet sent behind the first pong shows it was read before the clock
  // moves on.
  ASSERT_GE(sodium_init(), 0);
  asio::io_context io;
  auto clock = ::quorvels::testing::FakeClock::make();
  ScriptedRelay relay(io);
  auto client = log_in_to(io, relay, clock->clock());
  std::vector<RelayEvent> events;
  asio::co_spawn(io, note_events(client, &events), asio::detached);

  client->ping();
  std::optional<std::pair<uint8_t, std::vector<uint8_t>>> sent;
  asio::co_spawn(io, read_into(&relay, &sent), [](std::exception_ptr) {});
  ASSERT_TRUE(run_until(io, [&] { return sent.has_value(); })) << "no ping";
  auto ping_frame = relayproto::decode_frame(sent->first, sent->second);
  ASSERT_TRUE(ping_frame.ok());
  auto* ping = std::get_if<relayproto::Ping>(&*ping_frame);
  ASSERT_NE(ping, nullptr) << "sent a " << relayproto::frame_name(sent->first) << " frame";

  clock->advance(10ms);
  relayproto::Pong other;
  other.data = ping->data;
  other.data[0] ^= 0xff;
  const std::vector<uint8_t> marker = {'m', 'a', 'r', 'k'};
  relayproto::RecvPacket packet;
  packet.src = test_support::id_of(3);
  packet.packet = marker;
  std::vector<relayproto::Frame> first;
  first.emplace_back(other);
  first.emplace_back(packet);
  bool first_sent = false;
  asio::co_spawn(io, send_frames(&relay, first, &first_sent), [](std::exception_ptr) {});
  ASSERT_TRUE(run_until(io, [&] { return first_sent && !events.empty(); }));
  EXPECT_TRUE(std::holds_alternative<RelayedPacket>(events.front())) << "a pong with other data was a round trip";

  clock->advance(30ms);
  relayproto::Pong ours;
  ours.data = ping->data;
  std::vector<relayproto::Frame> second;
  second.emplace_back(ours);
  bool second_sent = false;
  asio::co_spawn(io, send_frames(&relay, second, &second_sent), [](std::exception_ptr) {});
  ASSERT_TRUE(run_until(io, [&] { return second_sent && events.size() >= 2; }));
  auto* trip = std::get_if<RelayRoundTrip>(&events.back());
  ASSERT_NE(trip, nullptr) << "our ping's answer was no round trip";
  EXPECT_EQ(trip->rtt, std::chrono::milliseconds(40));
  client->close();
  io.run_for(10ms);
  clock->advance(std::chrono::hours(1));
  io.run_for(10ms);
}

}  // namespace
}  // namespace quorvels::overlay::link_clock_test
