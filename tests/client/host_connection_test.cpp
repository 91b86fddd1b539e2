// The client's host connection against real endpoints on loopback.
#include "client/host_connection.hpp"

#include <boost/asio/detached.hpp>

#include <atomic>

#include "bridge/stream_handshake.hpp"
#include "support/overlay_fixture.hpp"

namespace quorvels {
namespace {

namespace asio = boost::asio;
using overlay::Connection;
using overlay::Endpoint;
using overlay::testing::run;
using overlay::testing::start;

// A host that counts the connections it was handed and keeps them until told.
// A dial completes once the client's side of the handshake has, which may be
// before the host's side has and it hands the connection over: tests wait
// for the count (accepted_at_least) before they look at it.
struct CountingHost {
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::shared_ptr<Connection>>> held =
      std::make_shared<std::vector<std::shared_ptr<Connection>>>();

  static asio::awaitable<CountingHost> start_host() {
    CountingHost h;
    h.endpoint = co_await start(1);
    auto accepted = h.accepted;
    auto held = h.held;
    h.endpoint->serve(std::string(ALPN), [accepted, held](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      held->push_back(c);
      ++*accepted;  // publishes the push to the test's thread
      for (;;) {
        auto s = co_await c->accept_bi();
        if (!s) co_return;
      }
    });
    co_return h;
  }

  asio::awaitable<bool> accepted_at_least(int n) const {
    // Named before it is awaited (see the note in overlay_fixture.hpp).
    auto count = accepted;
    auto reached = [count, n] { return count->load() >= n; };
    co_return co_await overlay::testing::wait_until(reached);
  }
};

TEST(HostConnection, DialsOnceAndReusesTheConnection) {
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto host = co_await CountingHost::start_host();
    auto client = co_await start(2);
    HostConnection conn(ex, client, host.endpoint->addr());
    auto a = co_await conn.open_bi();
    auto b = co_await conn.open_bi();
    auto c = co_await conn.open_bi();
    EXPECT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_NE(a->send.id(), b->send.id());
    const bool reached1 = co_await host.accepted_at_least(1);
    EXPECT_TRUE(reached1);
    EXPECT_EQ(host.accepted->load(), 1);
    co_return true;
  }());
}

TEST(HostConnection, ReplacesAConnectionTheHostClosed) {
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto host = co_await CountingHost::start_host();
    auto client = co_await start(2);
    HostConnection conn(ex, client, host.endpoint->addr());
    auto first = co_await conn.open_bi();
    EXPECT_TRUE(first.ok());
    const bool reached2 = co_await host.accepted_at_least(1);
    EXPECT_TRUE(reached2);
    for (auto& c : *host.held) c->close(1, "restarting");
    // The close has reached this side: the pooled connection has ended.
    auto ended = [&] {
      auto c = first->recv.connection();
      return c && c->close_reason().has_value();
    };
    EXPECT_TRUE(co_await overlay::testing::wait_until(ended, std::chrono::milliseconds(10000)));
    auto second = co_await conn.open_bi();
    EXPECT_TRUE(second.ok());
    const bool reached3 = co_await host.accepted_at_least(2);
    EXPECT_TRUE(reached3);
    co_return true;
  }());
}

TEST(HostConnection, FailedDialNamesTheRemoteMachine) {
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto host = co_await CountingHost::start_host();
    EndpointAddr addr = host.endpoint->addr();
    co_await host.endpoint->close();
    auto opts = overlay::testing::loopback_options();
    opts.handshake_timeout = std::chrono::milliseconds(500);
    auto client = co_await start(2, opts);
    HostConnection conn(ex, client, addr);
    auto r = co_await conn.open_bi();
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "failed to connect to remote machine");
      EXPECT_GE(r.error().chain().size(), 2u);
    }
    co_return true;
  }());
}

TEST(HostConnection, ConcurrentCallersShareOneDial) {
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto host = co_await CountingHost::start_host();
    auto client = co_await start(2);
    auto pool = std::make_shared<HostConnection>(ex, client, host.endpoint->addr());
    auto ok = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(ex, [pool, ok]() -> asio::awaitable<void> {
        auto s = co_await pool->open_bi();
        if (s) ++*ok;
      }, asio::detached);
    }
    auto all = [&] { return ok->load() == 20; };
    bool finished = co_await overlay::testing::wait_until(all, std::chrono::milliseconds(20000));
    EXPECT_TRUE(finished);
    const bool reached4 = co_await host.accepted_at_least(1);
    EXPECT_TRUE(reached4);
    EXPECT_EQ(host.accepted->load(), 1);
    co_return true;
  }());
}

}  // namespace
}  // namespace quorvels
