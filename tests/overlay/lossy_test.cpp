// A transfer across a bad path: 2% loss, 50 ms one-way delay and 10% of
// packets overtaking others, in both directions (each endpoint has an
// impaired packet writer in front of the sockets: tc netem is not available
// on every machine). 16 MiB by default; 100 MiB with QUORVELS_OVERLAY_BIG=1,
// which also runs 1 GiB with the same loss and reordering over a 1 ms path.
// Everything must arrive intact and in order.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/overlay_fixture.hpp"
#include "support/packet_writers.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;

asio::awaitable<bool> lossy_transfer(uint64_t total, std::chrono::milliseconds delay) {
  EndpointOptions opts = loopback_options();
  impair(opts, Impairment{.loss = 0.02, .delay = delay, .reorder = 0.1});
  opts.handshake_timeout = 30s;
  auto ok = std::make_shared<bool>(false);
  auto on_server = [total, ok](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    auto bi = co_await c->accept_bi();
    if (!bi) co_return;
    *ok = co_await expect_pattern(bi->recv, total, 77);
    std::array<uint8_t, 1> verdict{static_cast<uint8_t>(*ok ? 1 : 0)};
    auto st = co_await bi->send.write_all(verdict);
    if (st) st = co_await bi->send.finish();
    (void)co_await c->closed();
  };
  auto pair = co_await connect_pair(std::move(on_server), opts, opts);
  auto bi = co_await pair.conn->open_bi();
  if (!bi) co_return false;
  auto st = co_await send_pattern(bi->send, total, 77, 1 << 20);
  std::array<uint8_t, 1> verdict{};
  auto r = co_await bi->recv.read_exact(verdict);
  co_await pair.close();
  co_return st.ok() && r.ok() && verdict[0] == 1 && *ok;
}

TEST(OverlayLossyPath, ATransferArrivesIntact) {
  const char* big = std::getenv("QUORVELS_OVERLAY_BIG");
  uint64_t total = (big && std::string(big) == "1" ? 100ull : 16ull) << 20;
  EXPECT_TRUE(run(lossy_transfer(total, 50ms)));
}

TEST(OverlayLossyPath, OneGiBWithLossAndReorderingArrivesIntact) {
  const char* big = std::getenv("QUORVELS_OVERLAY_BIG");
  if (!(big && std::string(big) == "1")) GTEST_SKIP() << "set QUORVELS_OVERLAY_BIG=1 for the 1 GiB run";
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(lossy_transfer(1ull << 30, 1ms)));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  std::printf("1 GiB with 2%% loss and 10%% reordering each way: intact in %.1f s\n", took.count());
}

}  // namespace
}  // namespace quorvels::overlay::testing
