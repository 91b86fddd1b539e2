// Streams whose readers stall hold back only themselves: a stream that is
// read keeps moving while several others of the same connection sit on full
// windows, whichever side sends.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

#include "support/overlay_fixture.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr int STALLED = 4;
constexpr uint64_t STALLED_BYTES = 24ull << 20;  // three stream windows each
constexpr uint64_t LIVE_BYTES = 48ull << 20;     // more than the connection's window

// `task`'s answer, or false when it has not answered within two minutes: a
// starved stream ends the test instead of hanging it.
asio::awaitable<bool> within_limit(asio::awaitable<bool> task) {
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::minutes(2));
  auto first = co_await (std::move(task) || limit.async_wait(asio::use_awaitable));
  co_return first.index() == 0 && std::get<0>(first);
}

struct StallCase {
  const char* name;
  bool server_sends;  // the server writes into streams the client never reads
};

class OverlayStalledStreams : public ::testing::TestWithParam<StallCase> {};

TEST_P(OverlayStalledStreams, StalledReadersHoldBackOnlyTheirOwnStreams) {
  const bool server_sends = GetParam().server_sends;
  bool flowed = run([server_sends]() -> asio::awaitable<bool> {
    // Handed from the server's handler once it holds every stream.
    auto server_streams = std::make_shared<std::vector<BiStream>>();
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto server_read_ok = std::make_shared<std::atomic<int>>(-1);
    auto on_server = [=](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      // Each stream announces itself with one byte from the client.
      std::vector<BiStream> streams;
      for (int i = 0; i <= STALLED; ++i) {
        auto bi = co_await c->accept_bi();
        if (!bi) co_return;
        std::array<uint8_t, 1> hello{};
        auto r = co_await bi->recv.read_exact(hello);
        if (!r) co_return;
        streams.push_back(std::move(*bi));
      }
      *server_streams = std::move(streams);
      ready->store(true);
      if (!server_sends) {
        // The client sends on every stream; the server reads the live one only.
        bool ok = co_await expect_pattern((*server_streams)[STALLED].recv, LIVE_BYTES, 9);
        server_read_ok->store(ok ? 1 : 0);
      }
      (void)co_await c->closed();
    };
    auto pair = co_await connect_pair(on_server);
    std::vector<BiStream> client_streams;
    for (int i = 0; i <= STALLED; ++i) {
      auto bi = co_await pair.conn->open_bi();
      if (!bi) throw std::runtime_error(bi.error().message());
      auto st = co_await bi->send.write_all(bytes("!"));
      if (!st) throw std::runtime_error(st.error().message());
      client_streams.push_back(std::move(*bi));
    }
    bool all_seen = co_await wait_until([&] { return ready->load(); });
    if (!all_seen) throw std::runtime_error("the server did not see every stream");
    auto ex = co_await asio::this_coro::executor;
    auto& senders = server_sends ? *server_streams : client_streams;
    auto stall = [](SendStream& s) -> asio::awaitable<void> { (void)co_await send_pattern(s, STALLED_BYTES, 7); };
    for (int i = 0; i < STALLED; ++i) asio::co_spawn(ex, stall(senders[i].send), asio::detached);
    bool ok = false;
    if (server_sends) {
      auto sending = send_pattern(senders[STALLED].send, LIVE_BYTES, 9);
      auto receiving = within_limit(expect_pattern(client_streams[STALLED].recv, LIVE_BYTES, 9));
      auto both = co_await (std::move(sending) && std::move(receiving));
      ok = std::get<0>(both).ok() && std::get<1>(both);
    } else {
      auto sending = [&]() -> asio::awaitable<bool> {
        auto st = co_await send_pattern(senders[STALLED].send, LIVE_BYTES, 9);
        co_return st.ok();
      };
      bool sent = co_await within_limit(sending());
      bool done = sent && co_await wait_until([&] { return server_read_ok->load() >= 0; });
      ok = done && server_read_ok->load() == 1;
    }
    client_streams.clear();
    co_await pair.close();
    co_return ok;
  }());
  EXPECT_TRUE(flowed);
}

INSTANTIATE_TEST_SUITE_P(Directions, OverlayStalledStreams,
                         ::testing::Values(StallCase{"ServerSends", true}, StallCase{"ClientSends", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvels::overlay::testing
