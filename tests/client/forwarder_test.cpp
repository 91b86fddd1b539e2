// The client's stream handshake against a real host endpoint that reads the
// handshake and never answers: the status wait ends after ten seconds on
// the endpoint's clock (a fake one here, stepped past the limit), and the
// stream it gives up on ends with a finish, so that a host that gets to it
// later still reads a whole handshake.
#include "client/forwarder.hpp"

#include <boost/asio/detached.hpp>

#include <atomic>

#include "bridge/stream_handshake.hpp"
#include "support/fake_clock.hpp"
#include "support/overlay_fixture.hpp"

namespace quorvels {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using overlay::Connection;
using overlay::testing::run;
using overlay::testing::settle;
using overlay::testing::start;
using overlay::testing::wait_until;

// What the silent host saw on its stream.
struct Seen {
  std::atomic<bool> handshake{false};  // magic and invite read
  std::atomic<bool> finished{false};   // then the end of data, nothing more
  std::atomic<bool> ended{false};
};

asio::awaitable<void> read_and_keep_quiet(std::shared_ptr<Connection> c, std::shared_ptr<Seen> seen) {
  auto s = co_await c->accept_bi();
  if (!s) co_return;
  std::array<uint8_t, HANDSHAKE_MAGIC.size() + 32> handshake{};
  if (co_await s->recv.read_exact(handshake)) seen->handshake = true;
  auto rest = co_await s->recv.read_to_end(1);
  seen->finished = rest.ok() && rest->empty();
  seen->ended = true;
  (void)co_await c->closed();
}

TEST(Forwarder, AHostThatNeverAnswersIsGivenUpOnAfterTenSecondsOfItsClock) {
  auto clock = testing::FakeClock::make();
  auto seen = std::make_shared<Seen>();
  run([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // The client's clock stands still until the test steps it: the dial and
    // the handshake need none of its time.
    auto host = co_await start(1);
    host->serve(std::string(ALPN), [seen](std::shared_ptr<Connection> c) { return read_and_keep_quiet(c, seen); });
    overlay::EndpointOptions opts = overlay::testing::loopback_options();
    opts.clock = clock->clock();
    // No keep-alive, whose timer would also be ten seconds away.
    opts.keep_alive = 0ms;
    auto client = co_await start(2, opts);
    auto conn = std::make_shared<HostConnection>(ex, client, host->addr());
    Pairing pairing{host->addr(), {}};
    std::atomic<bool> done{false};
    std::string error;
    asio::co_spawn(
        ex,
        [conn, pairing, &done, &error]() -> asio::awaitable<void> {
          auto r = co_await open_authenticated(*conn, pairing);
          error = r.ok() ? "answered" : r.error().message();
          done = true;
        },
        asio::detached);
    // The handshake arrives and waits for its answer...
    EXPECT_TRUE(co_await wait_until([&] { return seen->handshake.load(); }));
    // The status wait is one that ends ten seconds after it began, which is
    // now on the client's clock.
    const uint64_t limit = clock->now_ns() + static_cast<uint64_t>(std::chrono::nanoseconds(STATUS_TIMEOUT).count());
    EXPECT_TRUE(co_await wait_until([&] { return clock->waiting_between(limit, limit); }, 10000ms))
        << "no wait ends ten seconds after the handshake";
    EXPECT_FALSE(done) << error;
    // ...just short of the limit, still: its wait has not come due.
    clock->advance(STATUS_TIMEOUT - 500ms);
    co_await settle(clock);
    EXPECT_TRUE(clock->waiting_between(limit, limit)) << "the status wait ended before its ten seconds";
    EXPECT_FALSE(done) << error;
    // ...and past it, given up, with the stream finished for the host.
    clock->advance(1s);
    EXPECT_TRUE(co_await wait_until([&] { return done.load(); }, 5000ms));
    EXPECT_EQ(error, "remote machine did not answer the handshake");
    EXPECT_TRUE(co_await wait_until([&] { return seen->ended.load(); }, 5000ms));
    EXPECT_TRUE(seen->finished) << "the stream given up on was not finished for the host";
    co_await client->close();
    co_await host->close();
    co_return true;
  }());
}

}  // namespace
}  // namespace quorvels
