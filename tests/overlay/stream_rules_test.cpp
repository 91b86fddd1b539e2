// The rules that share a connection between its streams, each shown by the
// fault it prevents: stream credit given back as streams close (else the
// 257th stream could never open), turns between streams that have data
// (else one bulk stream holds every other back), and the cap on what a
// writer may leave waiting in a stream (else an unread peer makes us buffer
// without end).
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include "overlay/quic/connection_core.hpp"
#include "platform/spawn.hpp"
#include "stream_window.hpp"
#include "support/overlay_fixture.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(OverlayStreamRules, ClosedStreamsGiveTheirCreditBackSoStreamsNeverRunOut) {
  // Far more streams, one after the other, than the peer allows at once.
  constexpr int STREAMS = 700;
  const int done = run([]() -> asio::awaitable<int> {
    auto pair = co_await connect_pair(echo_streams);
    int ok = 0;
    auto one_by_one = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < STREAMS; ++i) {
        auto bi = co_await pair.conn->open_bi();
        if (!bi) co_return;
        const std::array<uint8_t, 2> msg{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        if (!co_await bi->send.write_all(msg) || !co_await bi->send.finish()) co_return;
        std::array<uint8_t, 2> back{};
        if (!co_await bi->recv.read_exact(back) || back != msg) co_return;
        std::array<uint8_t, 1> end{};
        auto n = co_await bi->recv.read_some(end);
        if (!n || *n != 0) co_return;
        ++ok;
      }
    };
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, 60s);
    co_await (one_by_one() || limit.async_wait(asio::use_awaitable));
    co_await pair.close();
    co_return ok;
  }());
  EXPECT_EQ(done, STREAMS);
}

// Counts what stream `k` of two delivers; the first of them to end notes
// what the other had delivered by then.
struct TurnProgress {
  std::array<std::atomic<uint64_t>, 2> got{};
  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};
  std::atomic<int64_t> other_when_first_ended{-1};
};

asio::awaitable<void> count_stream(BiStream s, std::shared_ptr<TurnProgress> progress, int k) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    if (!n || *n == 0) break;
    progress->got[static_cast<size_t>(k)] += *n;
  }
  if (progress->ended++ == 0) {
    progress->other_when_first_ended = static_cast<int64_t>(progress->got[static_cast<size_t>(1 - k)].load());
  }
}

TEST(OverlayStreamRules, StreamsWithDataTakeTurns) {
  // Two streams whose whole data is waiting before much of it leaves: taking
  // turns, the one that finishes second has most of its bytes across when
  // the first one ends; served in order, it would have none. One thread
  // runs everything, so the connection sends nothing between the two
  // writes; one flush for the first stream goes before the second is
  // queued.
  constexpr uint64_t EACH = 6u << 20;
  auto progress = std::make_shared<TurnProgress>();
  run([progress]() -> asio::awaitable<bool> {
    auto on_server = [progress](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 2; ++i) {
        auto bi = co_await c->accept_bi();
        if (!bi) co_return;
        spawn_logged(ex, count_stream(std::move(*bi), progress, progress->accepted++), "counting reader");
      }
      co_await c->closed();
    };
    auto pair = co_await connect_pair(on_server);
    auto a = co_await pair.conn->open_bi();
    auto b = co_await pair.conn->open_bi();
    if (!a || !b) throw std::runtime_error("open_bi failed");
    std::vector<uint8_t> data(EACH, 0x5a);
    // Within the send buffer's limit: both writes complete at once.
    EXPECT_TRUE(co_await a->send.write_all(data));
    EXPECT_TRUE(co_await b->send.write_all(data));
    EXPECT_TRUE(co_await a->send.finish());
    EXPECT_TRUE(co_await b->send.finish());
    const bool both = co_await wait_until([&] { return progress->ended == 2; }, 30000ms);
    EXPECT_TRUE(both);
    co_await pair.close();
    co_return true;
  }());
  EXPECT_EQ(progress->got[0].load() + progress->got[1].load(), 2 * EACH);
  EXPECT_GE(progress->other_when_first_ended.load(), static_cast<int64_t>(EACH / 2))
      << "the second stream waited for the first";
}

// Writes `chunk` bytes at a time until `limit` are written, counting them.
asio::awaitable<void> write_chunks(BiStream s, std::shared_ptr<std::atomic<uint64_t>> written, uint64_t chunk,
                                   uint64_t limit) {
  std::vector<uint8_t> buf(chunk, 0x33);
  while (*written < limit) {
    if (!co_await s.send.write_all(buf)) co_return;
    *written += chunk;
  }
}

TEST(OverlayStreamRules, AWriterWaitsOnceItsStreamHoldsTheLimit) {
  // The peer reads nothing: its window takes a stream window's worth, our
  // send buffer the limit, and there the writer waits.
  constexpr uint64_t CHUNK = 1u << 20;
  constexpr uint64_t TRIES = 64u << 20;
  auto written = std::make_shared<std::atomic<uint64_t>>(0);
  run([written]() -> asio::awaitable<bool> {
    auto on_server = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto bi = co_await c->accept_bi();
      co_await c->closed();  // holds the stream, reads nothing
    };
    auto pair = co_await connect_pair(on_server);
    auto bi = co_await pair.conn->open_bi();
    if (!bi) throw std::runtime_error("open_bi failed");
    auto ex = co_await asio::this_coro::executor;
    spawn_logged(ex, write_chunks(std::move(*bi), written, CHUNK, TRIES), "writer");
    // Written everything, or stopped well short of it.
    EXPECT_FALSE(co_await wait_until([&] { return *written >= TRIES; }, 2000ms));
    co_await pair.close();
    co_return true;
  }());
  EXPECT_LE(written->load(), ConnectionCore::SEND_BUFFER_LIMIT + (16u << 20) + CHUNK);
  EXPECT_GE(written->load(), ConnectionCore::SEND_BUFFER_LIMIT);
}

// Writes until a write fails; notes how much went and why it stopped.
struct WriterOutcome {
  std::atomic<uint64_t> written{0};
  std::atomic<bool> ended{false};
  std::string error;  // set before `ended`
};

// Whether `conn` comes to hold `n` received bytes unread within 20 s. A
// bounded poll: nothing tells of bytes that arrive for no reader.
asio::awaitable<bool> unread_reaches(Connection& conn, uint64_t n) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const uint64_t unread = co_await conn.unread_bytes();
    if (unread >= n) co_return true;
    if (std::chrono::steady_clock::now() > limit) co_return false;
    co_await sleep_for(5ms);
  }
}

asio::awaitable<void> write_until_refused(BiStream s, std::shared_ptr<WriterOutcome> out) {
  std::vector<uint8_t> buf(1u << 20, 0x44);
  for (;;) {
    auto st = co_await s.send.write_all(buf);
    if (!st) {
      out->error = st.error().message();
      break;
    }
    out->written += buf.size();
  }
  out->ended = true;
}

TEST(OverlayStreamRules, AWriterWaitingForRoomLearnsThatThePeerStoppedReading) {
  // The peer's window and our send buffer are full, so nothing of the
  // stream is queued to send and the writer waits for room; then the peer
  // releases its receive half, which sends STOP_SENDING. The writer hears
  // of it at once instead of waiting for room that never comes.
  auto out = std::make_shared<WriterOutcome>();
  run([out]() -> asio::awaitable<bool> {
    auto on_server = [out](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto bi = co_await c->accept_bi();
      if (!bi) co_return;
      const bool stuck = co_await wait_until([&] { return out->written >= ConnectionCore::SEND_BUFFER_LIMIT + (7u << 20); });
      if (!stuck) co_return;
      // Every byte the stream's window lets in has arrived: the writer's
      // side has sent all it may, and holds the rest unqueued.
      const bool full = co_await unread_reaches(*c, STREAM_WINDOW);
      if (!full) co_return;
      { RecvStream gone = std::move(bi->recv); }
      co_await c->closed();
    };
    auto pair = co_await connect_pair(on_server);
    auto bi = co_await pair.conn->open_bi();
    if (!bi) throw std::runtime_error("open_bi failed");
    auto ex = co_await asio::this_coro::executor;
    spawn_logged(ex, write_until_refused(std::move(*bi), out), "writer");
    EXPECT_TRUE(co_await wait_until([&] { return out->ended.load(); }, 20000ms)) << "the writer still waits";
    co_await pair.close();
    co_return true;
  }());
  EXPECT_TRUE(out->ended);
  EXPECT_GE(out->written.load(), ConnectionCore::SEND_BUFFER_LIMIT + (7u << 20));
}

TEST(OverlayStreamRules, WhatAConnectionBuffersForStalledReadersIsCapped) {
  // More stalled streams than the cap holds, each filled to its window:
  // beyond the cap the connection's credit waits for reads, so the peer
  // buffers the cap and at most one connection window more, never every
  // window's worth.
  constexpr int STREAMS = 24;
  constexpr uint64_t EACH = 8u << 20;  // one stream window
  static_assert(STREAMS * EACH > ConnectionCore::MAX_BUFFERED + (48u << 20));
  auto server_conn = std::make_shared<std::shared_ptr<Connection>>();
  uint64_t held = 0;
  run([&]() -> asio::awaitable<bool> {
    auto on_server = [server_conn](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      *server_conn = c;
      std::vector<BiStream> streams;  // held, never read
      for (int i = 0; i < STREAMS; ++i) {
        auto bi = co_await c->accept_bi();
        if (!bi) co_return;
        streams.push_back(std::move(*bi));
      }
      co_await c->closed();
    };
    auto pair = co_await connect_pair(on_server);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < STREAMS; ++i) {
      auto bi = co_await pair.conn->open_bi();
      if (!bi) throw std::runtime_error("open_bi failed");
      // More than the window and the send buffer take: the writer waits
      // there, holding its stream (one dropped unfinished is reset).
      spawn_logged(ex,
                   write_chunks(std::move(*bi), std::make_shared<std::atomic<uint64_t>>(0), 1u << 20,
                                EACH + ConnectionCore::SEND_BUFFER_LIMIT + (8u << 20)),
                   "writer");
    }
    auto unread = [&]() -> asio::awaitable<uint64_t> {
      co_return *server_conn ? co_await (*server_conn)->unread_bytes() : 0;
    };
    // The cap is reached first, however slow the machine...
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (co_await unread() < ConnectionCore::MAX_BUFFERED && std::chrono::steady_clock::now() < limit) {
      co_await sleep_for(20ms);
    }
    // ...then what the server holds must stop growing (for half a second).
    uint64_t last = 0;
    auto still = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - still < 500ms) {
      co_await sleep_for(20ms);
      const uint64_t now = co_await unread();
      if (now != last) still = std::chrono::steady_clock::now();
      last = now;
    }
    held = last;
    co_await pair.close();
    co_return true;
  }());
  EXPECT_GE(held, ConnectionCore::MAX_BUFFERED) << "the stalled streams never reached the cap";
  EXPECT_LE(held, ConnectionCore::MAX_BUFFERED + (32u << 20)) << "beyond the cap and a connection window";
}

}  // namespace
}  // namespace quorvels::overlay::testing
