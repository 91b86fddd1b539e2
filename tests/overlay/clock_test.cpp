// QUIC's time limits on a fake clock: a dial that hears nothing fails with
// the handshake time-out once its endpoint's clock passes the limit and not
// before, a quiet connection ends with the idle time-out on each side whose
// clock passes that limit, and keep-alive holds it open past many of them;
// a delayed network in front of an endpoint runs on its clock too. Nothing
// here waits for real time to pass.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "overlay/discovery/disco_message.hpp"
#include "overlay/net/packet_writer.hpp"
#include "support/fake_clock.hpp"
#include "support/overlay_fixture.hpp"
#include "support/packet_writers.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;
using quorvels::testing::FakeClock;

// Passes everything on and counts the QUIC datagrams sent (path discovery's
// pings are not counted): that a dial's packets left shows the dial exists.
class QuicSendCounter final : public ForwardingWriter {
 public:
  using ForwardingWriter::ForwardingWriter;
  size_t write(UdpSocket* via, const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) override {
    if (!is_disco_packet(std::span<const uint8_t>(data, len))) sent_ += 1;
    return ForwardingWriter::write(via, to, data, len, segment);
  }
  uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<uint64_t> sent_{0};
};

// A network that loses every datagram the endpoint sends; what it receives
// still arrives.
class MuteWriter final : public ForwardingWriter {
 public:
  using ForwardingWriter::ForwardingWriter;
  size_t write(UdpSocket*, const SocketAddr&, const uint8_t*, size_t len, size_t) override { return len; }
};

// Dials `addr` and records how the dial ended: "connected" or the last
// step of its error.
asio::awaitable<void> dial_into(std::shared_ptr<Endpoint> client, EndpointAddr addr,
                                std::shared_ptr<std::optional<std::string>> result) {
  auto conn = co_await client->dial(addr, TEST_ALPN);
  *result = conn ? "connected" : conn.error().chain().back();
}

enum class Silence {
  // A bound UDP socket that never answers.
  socket,
  // A real endpoint serving the protocol, whose answers are all lost.
  lost_answers,
};

struct HandshakeCase {
  const char* name;
  Silence silence;
  // Set in the dialler's options when given; the default (10 s) otherwise.
  std::optional<std::chrono::milliseconds> handshake_timeout;
  std::chrono::milliseconds limit;  // what the dial should be held to
};

class OverlayHandshakeClock : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(OverlayHandshakeClock, ADialThatHearsNothingFailsJustPastTheLimit) {
  const HandshakeCase c = GetParam();
  struct Seen {
    bool pending_before_limit = false;
    std::string error;
  };
  // One thread: the dial's task writes `result`, which this task reads.
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = FakeClock::make();
    EndpointOptions opts = loopback_options();
    opts.clock = clock->clock();
    if (c.handshake_timeout) opts.handshake_timeout = *c.handshake_timeout;
    auto counter = std::make_shared<std::shared_ptr<QuicSendCounter>>();
    opts.wrap_writer = [counter](std::shared_ptr<PacketWriter> sockets, WriterStrand) {
      *counter = std::make_shared<QuicSendCounter>(std::move(sockets));
      return *counter;
    };
    auto client = co_await start(2, opts);

    std::optional<asio::ip::udp::socket> silent_socket;
    std::shared_ptr<Endpoint> muted;
    EndpointAddr addr;
    if (c.silence == Silence::socket) {
      silent_socket.emplace(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      addr.id = public_key_of(key(1));
      addr.addrs.insert(SocketAddr::from(silent_socket->local_endpoint()));
    } else {
      EndpointOptions server_opts = loopback_options();
      server_opts.wrap_writer = [](std::shared_ptr<PacketWriter> sockets, WriterStrand) {
        return std::make_shared<MuteWriter>(std::move(sockets));
      };
      muted = co_await start(1, server_opts);
      muted->serve(TEST_ALPN, [](std::shared_ptr<Connection>) -> asio::awaitable<void> { co_return; });
      addr = muted->addr();
    }

    auto result = std::make_shared<std::optional<std::string>>();
    asio::co_spawn(ex, dial_into(client, addr, result), asio::detached);
    // The dial's first flight left: its handshake started at the clock's
    // present time.
    auto first_flight = [&] { return (*counter)->sent() > 0; };
    const bool dialled = co_await wait_until(first_flight);
    if (!dialled) throw std::runtime_error("the dial sent nothing");

    Seen out;
    // Just before the limit every due timer has fired (lost packets were
    // sent again) and the dial goes on.
    const uint64_t sent = (*counter)->sent();
    clock->advance(c.limit - 1ms);
    co_await settle(clock);
    out.pending_before_limit = !result->has_value() && (*counter)->sent() > sent;
    // Just past it, the connection's timer is already due: the limit is
    // among the deadlines the connection arms its timer for.
    clock->advance(2ms);
    auto dial_ended = [&] { return result->has_value(); };
    const bool ended = co_await wait_until(dial_ended);
    out.error = ended ? **result : "still dialling";

    co_await client->close();
    if (muted) co_await muted->close();
    co_return out;
  }());
  EXPECT_TRUE(seen.pending_before_limit);
  EXPECT_EQ(seen.error, "connection timed out");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayHandshakeClock,
    ::testing::Values(HandshakeCase{"SilentAddressDefaultLimit", Silence::socket, std::nullopt, 10000ms},
                      HandshakeCase{"LostAnswersDefaultLimit", Silence::lost_answers, std::nullopt, 10000ms},
                      HandshakeCase{"SilentAddressLongerLimit", Silence::socket, 25000ms, 25000ms}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A network that delays the client's datagrams by two seconds on the
// client's fake clock: while the clock stands still, nothing the client
// sends arrives and the dial waits; stepped on, the dial completes once the
// client's first flight has crossed that network (about two seconds), well
// before the handshake limit. It does not wait for its Finished to cross as
// well and the server's confirmation to come back (about four seconds).
TEST(OverlayImpairedClock, ADelayedNetworkRunsOnTheEndpointsClock) {
  struct Seen {
    std::string before_first_crossing = "unset";
    std::string after_steps = "unset";
    int steps = 0;
  };
  Seen seen = run([]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = FakeClock::make();
    EndpointOptions client_opts = loopback_options();
    client_opts.clock = clock->clock();
    impair(client_opts, Impairment{.delay = 2000ms});
    auto server = co_await start(1);
    server->serve(TEST_ALPN, [](std::shared_ptr<Connection> conn) -> asio::awaitable<void> {
      (void)co_await conn->closed();
    });
    auto client = co_await start(2, client_opts);
    auto result = std::make_shared<std::optional<std::string>>();
    asio::co_spawn(ex, dial_into(client, server->addr(), result), asio::detached);

    Seen out;
    // The client's time does not pass: its first flight is held, due two
    // seconds from now on its clock.
    const uint64_t due = clock->now_ns() + static_cast<uint64_t>(std::chrono::nanoseconds(2000ms).count());
    const bool held = co_await wait_until([&] { return clock->waiting_between(due, due); }, 10000ms);
    if (!held) throw std::runtime_error("the first flight was never held");
    out.before_first_crossing = result->value_or("dialling");
    for (; out.steps < 80 && !result->has_value(); ++out.steps) {
      clock->advance(100ms);
      co_await settle(clock);
      co_await sleep_for(5ms);
    }
    out.after_steps = result->value_or("dialling");
    co_await client->close();
    co_await server->close();
    co_return out;
  }());
  EXPECT_EQ(seen.before_first_crossing, "dialling");
  EXPECT_EQ(seen.after_steps, "connected");
  EXPECT_GE(seen.steps, 20) << "the first flight crossed the delayed network in less than its delay";
  EXPECT_LT(seen.steps, 40) << "the dial waited for the server to confirm the handshake";
}

struct IdleCase {
  const char* name;
  bool advance_client;
  bool advance_server;
};

class OverlayIdleClock : public ::testing::TestWithParam<IdleCase> {};

// Without keep-alive, a connection that hears nothing (the cable is cut
// once it is up, so late acknowledgements cannot arrive either) ends
// silently as timed out on each side whose clock passes the idle limit
// (30 s), and only there: the other side still holds it open.
TEST_P(OverlayIdleClock, AQuietConnectionTimesOutWhereTheClockPassesTheIdleLimit) {
  const IdleCase c = GetParam();
  struct Seen {
    bool open_before_limit = false;
    std::string client = "open";
    std::string server = "open";
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    auto client_clock = FakeClock::make();
    auto server_clock = FakeClock::make();
    EndpointOptions server_opts = loopback_options();
    EndpointOptions client_opts = loopback_options();
    server_opts.clock = server_clock->clock();
    client_opts.clock = client_clock->clock();
    server_opts.keep_alive = client_opts.keep_alive = 0ms;
    auto server_cable = cable(server_opts);
    auto client_cable = cable(client_opts);
    auto served = std::make_shared<std::shared_ptr<Connection>>();
    auto on_server = [served](std::shared_ptr<Connection> conn) -> asio::awaitable<void> {
      *served = conn;
      (void)co_await conn->closed();
    };
    auto pair = co_await connect_pair(on_server, server_opts, client_opts);
    auto got_connection = [&] { return *served != nullptr; };
    const bool handed_over = co_await wait_until(got_connection);
    if (!handed_over) throw std::runtime_error("the server never got the connection");
    (*server_cable)->cut(true);
    (*client_cable)->cut(true);
    auto state = [](const std::shared_ptr<Connection>& conn) {
      auto reason = conn->close_reason();
      return reason ? reason->to_string() : std::string("open");
    };

    auto step = [&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      if (c.advance_client) client_clock->advance(d);
      if (c.advance_server) server_clock->advance(d);
      co_await settle(client_clock);
      co_await settle(server_clock);
    };
    Seen out;
    auto before = step(30s - 1ms);
    co_await std::move(before);
    out.open_before_limit = state(pair.conn) == "open" && state(*served) == "open";
    auto past = step(2ms);
    co_await std::move(past);
    out.client = state(pair.conn);
    out.server = state(*served);
    served->reset();
    co_await pair.close();
    co_return out;
  }());
  const std::string timed_out = CloseReason{CloseReason::Kind::timed_out}.to_string();
  EXPECT_TRUE(seen.open_before_limit);
  EXPECT_EQ(seen.client, c.advance_client ? timed_out : "open");
  EXPECT_EQ(seen.server, c.advance_server ? timed_out : "open");
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlayIdleClock,
                         ::testing::Values(IdleCase{"ClientClockOnly", true, false},
                                           IdleCase{"ServerClockOnly", false, true},
                                           IdleCase{"BothClocks", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Keep-alive on the client alone holds a connection with no traffic of its
// own open on both sides for more than three idle limits (30 s), and it
// still carries data afterwards. The clock moves a second at a time, so the
// pings and their acknowledgements travel between the steps.
TEST(OverlayKeepAliveClock, KeepAliveHoldsAQuietConnectionPastSeveralIdleLimits) {
  std::string result = run([]() -> asio::awaitable<std::string> {
    auto clock = FakeClock::make();
    EndpointOptions server_opts = loopback_options();
    EndpointOptions client_opts = loopback_options();
    server_opts.clock = client_opts.clock = clock->clock();
    server_opts.keep_alive = 0ms;
    client_opts.keep_alive = 10s;
    auto on_server = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto bi = co_await c->accept_bi();
      if (!bi) co_return;
      auto all = co_await bi->recv.read_to_end(100);
      if (all) (void)co_await bi->send.write_all(*all);
      (void)co_await bi->send.finish();
      (void)co_await c->closed();
    };
    auto pair = co_await connect_pair(std::move(on_server), server_opts, client_opts);
    for (int second = 0; second < 100; ++second) {
      clock->advance(1s);
      co_await settle(clock);
    }
    std::string out;
    if (auto r = pair.conn->close_reason()) {
      out = r->to_string();
    } else {
      auto bi = co_await pair.conn->open_bi();
      (void)co_await bi->send.write_all(bytes("still here"));
      (void)co_await bi->send.finish();
      auto back = co_await bi->recv.read_to_end(100);
      out = back ? std::string(back->begin(), back->end()) : back.error().message();
    }
    co_await pair.close();
    co_return out;
  }());
  EXPECT_EQ(result, "still here");
}

}  // namespace
}  // namespace quorvels::overlay::testing
