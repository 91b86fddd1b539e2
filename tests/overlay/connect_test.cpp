// Two endpoints on loopback: handshake, identity and a first stream.
#include <gtest/gtest.h>

#include "platform/spawn.hpp"
#include "support/overlay_fixture.hpp"

namespace quorvels::overlay::testing {
namespace {

// Serves TEST_ALPN by echoing every stream back until the peer finishes it.
asio::awaitable<void> echo(std::shared_ptr<Connection> conn) {
  // One round per stream the peer opens; the loop ends when accept_bi fails, so echo returns only
  // once no more streams can be accepted.
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    // Each stream gets its own coroutine, so a long one does not hold up the next accept. The
    // lambda captures nothing and takes the stream as a parameter: parameters live in the
    // coroutine frame, while captures would die with the temporary lambda.
    spawn_logged(co_await asio::this_coro::executor, [](BiStream bi) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await bi.recv.read_some(buf);
        // Zero bytes means the peer has finished its side. That leads to finish() below, which
        // ends the echo in turn; a failed write returns without it.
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
      // Stored before any byte is echoed, so a client that has read its echo back can rely on the
      // value being set.
      seen_client = c->remote_id();
      co_await echo(c);
    });
    auto conn = co_await client->dial(server->addr(), TEST_ALPN);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    // EXPECT_TRUE records a failure but carries on, and gtest's ASSERT macros use a plain return,
    // which a coroutine cannot contain. Hence the explicit exit before conn is dereferenced.
    if (!conn) co_return false;
    EXPECT_EQ((*conn)->remote_id(), server->id());
    EXPECT_EQ((*conn)->alpn(), TEST_ALPN);
    EXPECT_FALSE((*conn)->close_reason());

    auto bi = co_await (*conn)->open_bi();
    EXPECT_TRUE(bi);
    std::string msg = "hello overlay";
    auto written = co_await bi->send.write_all(bytes(msg));
    EXPECT_TRUE(written);
    // The echo finishes its side only after reading our end of stream; without this, read_to_end
    // below would keep waiting.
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

TEST(OverlayEndpoint, IdComesFromTheSecretKeyAndStaysTheSame) {
  auto ids = run([]() -> asio::awaitable<std::pair<EndpointId, EndpointId>> {
    auto first = co_await start(3);
    EndpointId a = first->id();
    co_await first->close();
    auto second = co_await start(3);
    EndpointId b = second->id();
    co_await second->close();
    co_return std::make_pair(a, b);
  }());
  EXPECT_EQ(ids.first, public_key_of(key(3)));
  EXPECT_EQ(ids.second, ids.first);
}

TEST(OverlayEndpoint, StartFailureNamesTheOverlay) {
  auto chain = run([]() -> asio::awaitable<std::vector<std::string>> {
    EndpointOptions opts;
    opts.bind_addrs = {SocketAddr::v4_addr({192, 0, 2, 1}, 0)};  // TEST-NET-1: never local
    auto ex = co_await asio::this_coro::executor;
    auto ep = co_await start_endpoint(ex, key(1), opts);
    // An unexpected success yields an empty chain, which the size check below turns into a failure
    // before chain[0] is read.
    co_return ep ? std::vector<std::string>{} : ep.error().chain();
  }());
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], "failed to start the quorvels overlay endpoint");
}

TEST(OverlayEndpoint, WildcardBindReportsEveryInterfaceWithTheBoundPort) {
  auto result = run([]() -> asio::awaitable<std::pair<EndpointAddr, std::vector<SocketAddr>>> {
    // Named: g++ 12 mishandles a temporary inside a co_await expression
    // (src/overlay/README.md, traps); with a string among the options,
    // freeing them crashed.
    EndpointOptions wildcard;
    auto ep = co_await start(4, std::move(wildcard));
    auto out = std::make_pair(ep->addr(), ep->bound_addrs());
    co_await ep->close();
    co_return out;
  }());
  const auto& [addr, bound] = result;
  EXPECT_EQ(addr.id, public_key_of(key(4)));
  ASSERT_FALSE(bound.empty());
  auto direct = addr.direct_addrs();
  // Loopback is an interface like any other.
  EXPECT_TRUE(std::any_of(direct.begin(), direct.end(), [&](const SocketAddr& a) {
    return a == SocketAddr::v4_addr({127, 0, 0, 1}, bound.front().port);
  }));
  for (const auto& a : direct) {
    // Ports are compared within one address family, since IPv4 and IPv6 sockets may be bound to
    // different ports.
    bool port_of_family = std::any_of(bound.begin(), bound.end(), [&](const SocketAddr& b) {
      return b.v6 == a.v6 && b.port == a.port;
    });
    EXPECT_TRUE(port_of_family) << a.to_string();
    // Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 and febf
    // match (0xbf & 0xc0 is 0x80) but fec0 does not.
    EXPECT_FALSE(a.v6 && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) << "link-local " << a.to_string();
  }
}

}  // namespace
}  // namespace quorvels::overlay::testing
