// Two endpoints on loopback: handshake, identity and a first stream.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "platform/spawn.hpp"

namespace quorvels::overlay::testing {
namespace {

// Serves TEST_ALPN by echoing every stream back until the peer finishes it.
asio::awaitable<void> echo(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    spawn_logged(co_await asio::this_coro::executor, [](BiStream bi) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await bi.recv.read_some(buf);
        if (!n || *n == 0) break;
        auto st = co_await bi.send.write_all(std::span(buf).first(*n));
        if (!st) co_return;
      }
      (void)co_await bi.send.finish();
    }(std::move(*s)), "echo stream");
  }
}

TEST(OverlayConnect, DialsAuthenticatesBothSidesAndEchoes) {
  bool ok = run([]() -> asio::awaitable<bool> {
    auto server = co_await start(1);
    auto client = co_await start(2);
    EndpointId seen_client;
    server->serve(TEST_ALPN, [&seen_client](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      seen_client = c->remote_id();
      co_await echo(c);
    });
    auto conn = co_await client->dial(server->addr(), TEST_ALPN);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) co_return false;
    EXPECT_EQ((*conn)->remote_id(), server->id());
    EXPECT_EQ((*conn)->alpn(), TEST_ALPN);
    EXPECT_FALSE((*conn)->close_reason());

    auto bi = co_await (*conn)->open_bi();
    EXPECT_TRUE(bi);
    std::string msg = "hello overlay";
    auto written = co_await bi->send.write_all(bytes(msg));
    EXPECT_TRUE(written);
    auto finished = co_await bi->send.finish();
    EXPECT_TRUE(finished);
    auto back = co_await bi->recv.read_to_end(1024);
    EXPECT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), msg);
    EXPECT_EQ(seen_client, client->id());
    co_await client->close();
    co_await server->close();
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace quorvels::overlay::testing
