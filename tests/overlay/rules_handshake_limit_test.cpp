// An endpoint takes at most 256 incoming handshakes at a time: a flood of
// first packets must not cost it a connection's state each without bound.
// Datagrams that would start another are dropped until some end.
//
// The server's clock stands still, so its handshakes never time out on
// their own. A client that hears nothing back (its cable lets nothing in)
// starts 256 of them, on a clock of its own that stands still too, so it
// never gives up or resends. Another client's dial then finds no answer and
// fails at its own (real, one second) handshake limit; once the server's
// clock passes its handshake limit, the 256 end and the same dial goes
// through.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "support/fake_clock.hpp"
#include "support/overlay_fixture.hpp"
#include "support/packet_writers.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;
using quorvels::testing::FakeClock;

constexpr size_t LIMIT = 256;

asio::awaitable<void> dial_and_wait(std::shared_ptr<Endpoint> ep, EndpointAddr to) {
  (void)co_await ep->dial(to, TEST_ALPN);
}

TEST(OverlayHandshakeLimit, AnEndpointTakes256HandshakesAtATime) {
  auto server_clock = FakeClock::make();
  auto stalled_clock = FakeClock::make();
  struct Seen {
    bool filled = false;
    std::string refused;  // why the dial failed while the 256 were under way
    bool taken_later = false;
    std::string later_error;
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    EndpointOptions server_opts = loopback_options();
    server_opts.clock = server_clock->clock();
    auto server = co_await start(1, server_opts);
    server->serve(TEST_ALPN, [](std::shared_ptr<Connection> c) -> asio::awaitable<void> { (void)co_await c->closed(); });
    EndpointOptions stalled_opts = loopback_options();
    stalled_opts.clock = stalled_clock->clock();
    auto stalled_cable = cable(stalled_opts);
    auto stalled = co_await start(2, stalled_opts);
    (*stalled_cable)->cut_receives(true);
    EndpointOptions late_opts = loopback_options();
    late_opts.handshake_timeout = 1000ms;
    auto late = co_await start(3, late_opts);
    Seen out;
    // Each handshake under way at the server waits on one timer of its clock.
    // The dials go a few at a time: the stalled client never resends, so a
    // first packet that found the server's socket buffer full would be lost
    // for good.
    const size_t timers_before = server_clock->pending();
    out.filled = true;
    for (size_t started = 0; started < LIMIT && out.filled;) {
      for (size_t i = 0; i < 16; ++i, ++started) asio::co_spawn(ex, dial_and_wait(stalled, server->addr()), asio::detached);
      out.filled = co_await wait_until([&] { return server_clock->pending() >= timers_before + started; });
    }
    if (out.filled) {
      auto refused = co_await late->dial(server->addr(), TEST_ALPN);
      out.refused = refused ? "" : refused.error().message();
      if (refused) (*refused)->close(0, "done");
      server_clock->advance(server_opts.handshake_timeout + 1s);
      co_await settle(server_clock);
      auto later = co_await late->dial(server->addr(), TEST_ALPN);
      out.taken_later = later.ok();
      if (later) {
        (*later)->close(0, "done");
      } else {
        out.later_error = later.error().message();
      }
    }
    co_await late->close();
    co_await stalled->close();
    co_await server->close();
    co_return out;
  }());
  ASSERT_TRUE(seen.filled) << "the server did not take the first 256 handshakes";
  EXPECT_FALSE(seen.refused.empty()) << "a dial got through while 256 handshakes were under way";
  EXPECT_TRUE(seen.taken_later) << seen.later_error;
}

}  // namespace
}  // namespace quorvels::overlay::testing
