// The transport's bookkeeping rules, each shown by the fault it prevents:
// every way received bytes leave a stream (read, taken, reset by the peer,
// stopped by us) also leaves the connection's count of buffered bytes (else
// the count only grows, and past its cap the connection's credit stops for
// good); a reader that stalls lets in exactly one stream window, whichever
// side opened the stream; the peer may hold 256 of our streams open at a
// time, and one more for each that closes; a writer that fills its
// stream without a copy (prepare and commit) waits at the same limit as
// one that copies; and a reader that keeps up gives its stream's credit
// back, so one stream carries many windows.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "overlay/quic/connection_core.hpp"
#include "platform/spawn.hpp"
#include "stream_window.hpp"
#include "support/overlay_fixture.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// What the server's side of a pair hands the test: its connection and the
// streams it accepted, held unread until the test acts on them.
struct Served {
  std::shared_ptr<Connection> conn;
  std::vector<std::shared_ptr<BiStream>> streams;
  std::atomic<size_t> accepted{0};
};

ConnectionHandler holding_streams(std::shared_ptr<Served> served) {
  return [served](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    served->conn = c;
    for (;;) {
      auto bi = co_await c->accept_bi();
      if (!bi) co_return;
      served->streams.push_back(std::make_shared<BiStream>(std::move(*bi)));
      served->accepted += 1;
    }
  };
}

// Polls `conn`'s count of received bytes not read yet until `want` holds
// for it; the last count seen.
template <class F>
asio::awaitable<uint64_t> unread_until(Connection& conn, F want, std::chrono::milliseconds limit = 20000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  uint64_t n = co_await conn.unread_bytes();
  while (!want(n) && std::chrono::steady_clock::now() < until) {
    co_await sleep_for(5ms);
    n = co_await conn.unread_bytes();
  }
  co_return n;
}

// Writes `chunk`-sized pieces until a write fails or `limit` is written.
asio::awaitable<void> write_steadily(std::shared_ptr<BiStream> s, uint64_t chunk, uint64_t limit) {
  std::vector<uint8_t> buf(chunk, 0x61);
  for (uint64_t written = 0; written < limit; written += chunk) {
    if (!co_await s->send.write_all(buf)) co_return;
  }
}

enum class Leave { read, taken, reset_by_peer, stopped };

struct LeaveCase {
  const char* name;
  Leave how;
};

class OverlayBufferedCount : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(OverlayBufferedCount, BytesThatLeaveAStreamLeaveTheConnectionsCount) {
  const LeaveCase c = GetParam();
  constexpr uint64_t SENT = 1u << 20;  // well within a stream window
  struct Seen {
    uint64_t arrived = 0;
    uint64_t after = 0;
  };
  auto served = std::make_shared<Served>();
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    auto pair = co_await connect_pair(holding_streams(served));
    auto bi = co_await pair.conn->open_bi();
    if (!bi) throw std::runtime_error("open_bi failed");
    auto mine = std::make_shared<BiStream>(std::move(*bi));
    std::vector<uint8_t> data(SENT, 0x5a);
    if (!co_await mine->send.write_all(data)) throw std::runtime_error("write failed");
    Seen out;
    auto arrived = [&](uint64_t n) { return n >= SENT; };
    const bool came = co_await wait_until([&] { return served->accepted.load() == 1; });
    if (!came) throw std::runtime_error("the server never got the stream");
    out.arrived = co_await unread_until(*served->conn, arrived);
    auto theirs = served->streams.front();
    switch (c.how) {
      case Leave::read: {
        std::vector<uint8_t> buf(SENT);
        auto r = co_await theirs->recv.read_exact(buf);
        if (!r) throw std::runtime_error("read failed");
        break;
      }
      case Leave::taken: {
        for (uint64_t got = 0; got < SENT;) {
          ByteQueue::Taken taken;
          auto n = co_await theirs->recv.take_some(SENT - got, taken);
          if (!n || *n == 0) throw std::runtime_error("take failed");
          got += *n;
        }
        break;
      }
      case Leave::reset_by_peer:
        mine->send.reset(7);
        break;
      case Leave::stopped:
        theirs->recv.stop(7);
        break;
    }
    out.after = co_await unread_until(*served->conn, [](uint64_t n) { return n == 0; });
    served->streams.clear();
    served->conn.reset();
    co_await pair.close();
    co_return out;
  }());
  EXPECT_GE(seen.arrived, SENT) << "the bytes never arrived";
  EXPECT_EQ(seen.after, 0u) << "bytes that left the stream still count as buffered";
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlayBufferedCount,
                         ::testing::Values(LeaveCase{"Read", Leave::read}, LeaveCase{"Taken", Leave::taken},
                                           LeaveCase{"ResetByThePeer", Leave::reset_by_peer},
                                           LeaveCase{"StoppedByTheReader", Leave::stopped}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Hands the server's connection to the test and holds it open.
ConnectionHandler handing_over(std::shared_ptr<Served> served) {
  return [served](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    served->conn = c;
    served->accepted += 1;
    (void)co_await c->closed();
  };
}

struct WindowCase {
  const char* name;
  bool client_opens;
  bool opener_sends;
};

// A byte from `from` to `to` on a new stream, and one back: whatever `to`
// sent before its answer has arrived at `from` when this returns.
asio::awaitable<void> round_trip(Connection& from, Connection& to) {
  auto asked = co_await from.open_bi();
  if (!asked) throw std::runtime_error("open_bi failed");
  const std::array<uint8_t, 1> byte{2};
  if (!co_await asked->send.write_all(byte) || !co_await asked->send.finish()) throw std::runtime_error("ask");
  auto asking = co_await to.accept_bi();
  if (!asking) throw std::runtime_error("accept_bi failed");
  if (!co_await asking->recv.read_to_end(10)) throw std::runtime_error("the question did not end");
  if (!co_await asking->send.write_all(byte) || !co_await asking->send.finish()) throw std::runtime_error("answer");
  if (!co_await asked->recv.read_to_end(10)) throw std::runtime_error("the answer did not end");
}

class OverlayStreamWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(OverlayStreamWindow, AStalledReaderLetsInOneStreamWindow) {
  const WindowCase c = GetParam();
  uint64_t held = 0;
  auto served = std::make_shared<Served>();
  run([&]() -> asio::awaitable<bool> {
    auto pair = co_await connect_pair(handing_over(served));
    auto ex = co_await asio::this_coro::executor;
    const bool handed = co_await wait_until([&] { return served->accepted.load() == 1; });
    if (!handed) throw std::runtime_error("no server connection");
    Connection& opener = c.client_opens ? *pair.conn : *served->conn;
    Connection& other = c.client_opens ? *served->conn : *pair.conn;
    auto opened = co_await opener.open_bi();
    if (!opened) throw std::runtime_error("open_bi failed");
    auto a = std::make_shared<BiStream>(std::move(*opened));
    // One byte makes the stream known to the other side.
    const std::array<uint8_t, 1> hello{1};
    if (!co_await a->send.write_all(hello)) throw std::runtime_error("write failed");
    auto accepted = co_await other.accept_bi();
    if (!accepted) throw std::runtime_error("accept_bi failed");
    auto b = std::make_shared<BiStream>(std::move(*accepted));
    // Three windows' worth, from one side into a reader that reads nothing
    // (when the opener sends, the byte above counts in its window).
    auto sender = c.opener_sends ? a : b;
    Connection& receiver = c.opener_sends ? other : opener;
    spawn_logged(ex, write_steadily(sender, 64u << 10, 3 * STREAM_WINDOW), "writer");
    // The window's bytes arrive...
    auto full = [](uint64_t n) { return n >= STREAM_WINDOW; };
    (void)co_await unread_until(receiver, full);
    // ...and after a round trip on another stream, from the receiver to the
    // sender and back, no more: credit the receiver gave for what arrived
    // went out with or before its side of the round trip, and the bytes the
    // sender sent on it before the answer.
    Connection& sending = c.opener_sends ? opener : other;
    co_await round_trip(receiver, sending);
    held = co_await receiver.unread_bytes();
    served->conn.reset();
    co_await pair.close();
    co_return true;
  }());
  EXPECT_EQ(held, STREAM_WINDOW);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlayStreamWindow,
                         ::testing::Values(WindowCase{"ClientOpensAndSends", true, true},
                                           WindowCase{"ClientOpensServerSends", true, false},
                                           WindowCase{"ServerOpensAndSends", false, true},
                                           WindowCase{"ServerOpensClientSends", false, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

asio::awaitable<void> open_one(std::shared_ptr<Connection> conn, std::shared_ptr<std::atomic<int>> state) {
  auto bi = co_await conn->open_bi();
  *state = bi ? 1 : 2;
}

TEST(OverlayStreamLimit, ThePeerHolds256OfOurStreamsAtATimeAndOneMoreForEachThatCloses) {
  struct Seen {
    int opened = 0;
    int next_before_a_close = 0;
    int next_after_a_close = 0;
  };
  Seen seen = run([]() -> asio::awaitable<Seen> {
    auto pair = co_await connect_pair(echo_streams);
    auto ex = co_await asio::this_coro::executor;
    Seen out;
    std::vector<BiStream> open;
    // Opening sends nothing: these only count against the peer's allowance.
    for (int i = 0; i < 256; ++i) {
      auto bi = co_await pair.conn->open_bi();
      if (!bi) break;
      open.push_back(std::move(*bi));
      ++out.opened;
    }
    auto next = std::make_shared<std::atomic<int>>(0);
    spawn_logged(ex, open_one(pair.conn, next), "the 257th stream");
    // Two round trips on the first stream: the peer has said all it would
    // say about stream credit without a closed stream, and what it said has
    // been acted on before the second answer is read.
    const std::array<uint8_t, 3> msg{1, 2, 3};
    std::array<uint8_t, 3> back{};
    for (int i = 0; i < 2; ++i) {
      if (!co_await open[0].send.write_all(msg) || !co_await open[0].recv.read_exact(back)) {
        throw std::runtime_error("the round trip failed");
      }
    }
    out.next_before_a_close = next->load();
    // The first stream ends both ways: the peer allows one more.
    if (!co_await open[0].send.finish()) throw std::runtime_error("finish failed");
    auto rest = co_await open[0].recv.read_to_end(10);
    if (!rest) throw std::runtime_error("the echo did not end");
    (void)co_await wait_until([&] { return next->load() != 0; }, 20000ms);
    out.next_after_a_close = next->load();
    open.clear();
    co_await pair.close();
    co_return out;
  }());
  EXPECT_EQ(seen.opened, 256);
  EXPECT_EQ(seen.next_before_a_close, 0) << "a 257th stream opened while 256 were open";
  EXPECT_EQ(seen.next_after_a_close, 1) << "a closed stream gave no room for another";
}

// Writes through prepare and commit, `chunk` at a time, counting.
asio::awaitable<void> write_in_place(BiStream s, std::shared_ptr<std::atomic<uint64_t>> written, size_t chunk,
                                     uint64_t limit) {
  while (*written < limit) {
    std::array<std::span<uint8_t>, 64> pieces;
    auto n = co_await s.send.prepare(chunk, pieces);
    if (!n) co_return;
    size_t got = 0;
    for (size_t i = 0; i < *n; ++i) {
      std::fill(pieces[i].begin(), pieces[i].end(), uint8_t{0x77});
      got += pieces[i].size();
    }
    s.send.commit(got);
    *written += got;
  }
}

TEST(OverlayStreamLimit, AWriterInPlaceWaitsOnceItsStreamHoldsTheLimit) {
  // The peer reads nothing: it takes a stream window, our send buffer the
  // limit, and there prepare() waits, as write_all does.
  constexpr size_t CHUNK = 1u << 20;
  constexpr uint64_t TRIES = 64u << 20;
  auto written = std::make_shared<std::atomic<uint64_t>>(0);
  auto served = std::make_shared<Served>();
  run([&]() -> asio::awaitable<bool> {
    auto pair = co_await connect_pair(holding_streams(served));
    auto bi = co_await pair.conn->open_bi();
    if (!bi) throw std::runtime_error("open_bi failed");
    auto ex = co_await asio::this_coro::executor;
    spawn_logged(ex, write_in_place(std::move(*bi), written, CHUNK, TRIES), "writer");
    const bool came = co_await wait_until([&] { return served->accepted.load() == 1; });
    if (!came) throw std::runtime_error("the server never got the stream");
    (void)co_await unread_until(*served->conn, [](uint64_t n) { return n >= STREAM_WINDOW; });
    co_await sleep_for(300ms);
    served->streams.clear();
    served->conn.reset();
    co_await pair.close();
    co_return true;
  }());
  EXPECT_GE(written->load(), ConnectionCore::SEND_BUFFER_LIMIT);
  EXPECT_LE(written->load(), ConnectionCore::SEND_BUFFER_LIMIT + STREAM_WINDOW + CHUNK);
}

// Reads `s` to its end, adding what it reads to `total`.
asio::awaitable<void> drain(std::shared_ptr<BiStream> s, std::shared_ptr<std::atomic<uint64_t>> total) {
  std::vector<uint8_t> buf(256u << 10);
  for (;;) {
    auto n = co_await s->recv.read_some(buf);
    if (!n || *n == 0) co_return;
    *total += *n;
  }
}

// Writes `total` bytes in 1 MiB pieces, then finishes.
asio::awaitable<void> write_and_finish(BiStream s, uint64_t total) {
  std::vector<uint8_t> buf(1u << 20, 0x42);
  for (uint64_t written = 0; written < total; written += buf.size()) {
    if (!co_await s.send.write_all(buf)) co_return;
  }
  (void)co_await s.send.finish();
}

TEST(OverlayStreamLimit, CreditHeldBackPastTheBufferCapComesBackAsTheStreamsAreRead) {
  // More stalled streams than the connection's buffer cap holds, each with
  // one window's worth: past the cap the connection's credit waits for
  // reads. Once the reader reads every stream, that credit goes back and
  // every byte arrives.
  constexpr int STREAMS = 24;
  constexpr uint64_t EACH = STREAM_WINDOW;
  static_assert(STREAMS * EACH > ConnectionCore::MAX_BUFFERED + (48u << 20));
  auto served = std::make_shared<Served>();
  auto total = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t held = 0;
  run([&]() -> asio::awaitable<bool> {
    auto pair = co_await connect_pair(holding_streams(served));
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < STREAMS; ++i) {
      auto bi = co_await pair.conn->open_bi();
      if (!bi) throw std::runtime_error("open_bi failed");
      spawn_logged(ex, write_and_finish(std::move(*bi), EACH), "writer");
    }
    const bool all = co_await wait_until([&] { return served->accepted.load() == STREAMS; });
    if (!all) throw std::runtime_error("the server never got every stream");
    held = co_await unread_until(*served->conn, [](uint64_t n) { return n >= ConnectionCore::MAX_BUFFERED; });
    for (auto& s : served->streams) spawn_logged(ex, drain(s, total), "reader");
    (void)co_await wait_until([&] { return total->load() == STREAMS * EACH; }, 30000ms);
    served->streams.clear();
    served->conn.reset();
    co_await pair.close();
    co_return true;
  }());
  EXPECT_GE(held, ConnectionCore::MAX_BUFFERED) << "the stalled streams never reached the cap";
  EXPECT_EQ(total->load(), STREAMS * EACH) << "credit held back past the cap never came back";
}

// Reads the first stream to its end and notes whether exactly `total`
// pattern bytes came.
ConnectionHandler reading_one_stream(uint64_t total, std::shared_ptr<std::atomic<int>> verdict) {
  return [total, verdict](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    auto bi = co_await c->accept_bi();
    if (!bi) co_return;
    const bool intact = co_await expect_pattern(bi->recv, total, 5);
    *verdict = intact ? 1 : 2;
    (void)co_await c->closed();
  };
}

TEST(OverlayStreamCredit, AReaderThatKeepsUpLetsItsStreamCarryManyWindows) {
  // A stream's credit goes back as its reader reads: three windows' worth
  // cross one stream. Without the credit the writer would wait at the first
  // window's end for good (the real-time limit below only ends such a test).
  constexpr uint64_t TOTAL = 3 * STREAM_WINDOW;
  auto verdict = std::make_shared<std::atomic<int>>(0);
  bool sent = false;
  run([&]() -> asio::awaitable<bool> {
    auto pair = co_await connect_pair(reading_one_stream(TOTAL, verdict));
    auto bi = co_await pair.conn->open_bi();
    if (!bi) throw std::runtime_error("open_bi failed");
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer guard(ex, 30s);
    auto st = co_await (send_pattern(bi->send, TOTAL, 5) || guard.async_wait(asio::use_awaitable));
    sent = st.index() == 0 && std::get<0>(st).ok();
    if (sent) (void)co_await wait_until([&] { return verdict->load() != 0; }, 30000ms);
    co_await pair.close();
    co_return true;
  }());
  EXPECT_TRUE(sent) << "the writer waited at the end of a window for good";
  EXPECT_EQ(verdict->load(), 1) << "the reader did not get the stream's bytes intact";
}

}  // namespace
}  // namespace quorvels::overlay::testing
