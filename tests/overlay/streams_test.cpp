// Streams between two endpoints on loopback: many at once in both
// directions, half-closes, resets, exact reads and cancellation.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "platform/spawn.hpp"
#include "support/overlay_fixture.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Each stream: the opener sends `size` bytes of pattern `id`, the acceptor
// checks them and answers with `size` bytes of pattern `id + 1000`; both
// directions run at once.
asio::awaitable<bool> exchange_as_opener(BiStream bi, uint32_t id, uint64_t size) {
  // Awaitables are lazy, so neither direction starts until the && below, which runs both and waits
  // for both. Sending everything before reading could leave both peers stuck writing once their
  // flow-control windows are full.
  auto sent = send_pattern(bi.send, size, id);
  auto got = expect_pattern(bi.recv, size, id + 1000);
  auto [s, g] = co_await (std::move(sent) && std::move(got));
  co_return s.ok() && g;
}

// Mirrors exchange_as_opener with the patterns swapped: for id 3 it expects pattern 3 and sends
// pattern 1003. As the two directions differ, bytes that were merely echoed back would not pass.
asio::awaitable<bool> exchange_as_acceptor(BiStream bi, uint32_t id, uint64_t size) {
  auto sent = send_pattern(bi.send, size, id + 1000);
  auto got = expect_pattern(bi.recv, size, id);
  auto [s, g] = co_await (std::move(sent) && std::move(got));
  co_return s.ok() && g;
}

// Runs a stream opened by the peer; the first 4 bytes name its pattern.
asio::awaitable<void> serve_exchange(BiStream bi, std::atomic<int>* good, uint64_t size) {
  std::array<uint8_t, 4> id_bytes{};
  auto r = co_await bi.recv.read_exact(id_bytes);
  // A stream that ends before its four id bytes is not counted, so the total the test waits for
  // stays one short.
  if (!r) co_return;
  // Little-endian, as open_exchange writes it: id 500 travels as F4 01 00 00. The top byte is
  // widened to uint32_t first, because a byte promotes to a signed int and 128 or more shifted by
  // 24 would reach the sign bit.
  uint32_t id = id_bytes[0] | (id_bytes[1] << 8) | (id_bytes[2] << 16) | (static_cast<uint32_t>(id_bytes[3]) << 24);
  bool ok = co_await exchange_as_acceptor(std::move(bi), id, size);
  if (ok) ++*good;
}

// The id goes out before the exchange starts, so it precedes the pattern bytes and serve_exchange
// can read it off before checking them. Failure to open or to write the id counts as a failed
// exchange.
asio::awaitable<bool> open_exchange(std::shared_ptr<Connection> conn, uint32_t id, uint64_t size) {
  auto bi = co_await conn->open_bi();
  if (!bi) co_return false;
  std::array<uint8_t, 4> id_bytes{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                                  static_cast<uint8_t>(id >> 24)};
  auto st = co_await bi->send.write_all(id_bytes);
  if (!st) co_return false;
  co_return co_await exchange_as_opener(std::move(*bi), id, size);
}

asio::awaitable<void> accept_exchanges(std::shared_ptr<Connection> conn, std::atomic<int>* good, uint64_t size) {
  auto ex = co_await asio::this_coro::executor;
  // Runs until accept_bi fails. Each stream gets its own coroutine, so a slow exchange does not
  // hold up the next accept. `good` is a raw pointer and must outlive those coroutines.
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    spawn_logged(ex, serve_exchange(std::move(*bi), good, size), "test exchange");
  }
}

asio::awaitable<void> open_and_count(std::shared_ptr<Connection> conn, uint32_t id, uint64_t size,
                                     std::atomic<int>* good) {
  bool ok = co_await open_exchange(conn, id, size);
  if (ok) ++*good;
}

TEST(OverlayStreams, ManyConcurrentStreamsInBothDirections) {
  constexpr int PER_SIDE = 40;
  constexpr uint64_t SIZE = 200 * 1024;
  // Streams each side opened that completed, and streams each side served.
  std::atomic<int> client_opened{0}, server_opened{0}, served_by_server{0}, served_by_client{0};
  bool finished = run([&]() -> asio::awaitable<bool> {
    auto on_server = [&](std::shared_ptr<Connection> conn) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The openers are spawned before the accept loop is awaited, since that loop returns only
      // when accepting fails. Ids 500 to 539 keep these patterns apart from the client's 0 to 39
      // and from the replies at 1000 and above.
      for (uint32_t i = 0; i < PER_SIDE; ++i) {
        spawn_logged(ex, open_and_count(conn, 500 + i, SIZE, &server_opened), "server opener");
      }
      co_await accept_exchanges(conn, &served_by_server, SIZE);
    };
    auto pair = co_await connect_pair(std::move(on_server));
    auto ex = co_await asio::this_coro::executor;
    spawn_logged(ex, accept_exchanges(pair.conn, &served_by_client, SIZE), "client acceptor");
    for (uint32_t i = 0; i < PER_SIDE; ++i) {
      spawn_logged(ex, open_and_count(pair.conn, i, SIZE, &client_opened), "client opener");
    }
    // Each stream counts twice, once at its opener and once at its server: 80 streams make 160. A
    // failed exchange adds nothing, so the sum then never gets there.
    auto all_done = [&] { return (client_opened + server_opened + served_by_server + served_by_client) == 4 * PER_SIDE; };
    bool all = co_await wait_until(all_done);
    co_await pair.close();
    co_return all;
  }());
  EXPECT_TRUE(finished);
  EXPECT_EQ(client_opened.load(), PER_SIDE);
  EXPECT_EQ(server_opened.load(), PER_SIDE);
  EXPECT_EQ(served_by_server.load(), PER_SIDE);
  EXPECT_EQ(served_by_client.load(), PER_SIDE);
}

struct HalfCloseCase {
  const char* name;
  bool client_finishes_first;
};

class OverlayHalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

// One side finishes its direction and keeps reading; the other keeps
// sending after that finish, then finishes too. Both see all bytes and the end.
TEST_P(OverlayHalfClose, EachDirectionEndsOnItsOwn) {
  const bool client_first = GetParam().client_finishes_first;
  bool passed = run([client_first]() -> asio::awaitable<bool> {
    // Shared ownership, because the server's coroutine writes the flag while the client's polls
    // it, and neither has to outlive the other.
    auto server_ok = std::make_shared<std::atomic<bool>>(false);
    auto on_server = [client_first, server_ok](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto bi = co_await c->accept_bi();
      if (!bi) co_return;
      if (client_first) {
        // The client's direction ends first; then we still send.
        auto got = co_await expect_pattern(bi->recv, 1000, 1);
        // Starts only once the client's pattern has been checked, so these 300000 bytes travel
        // after the client has finished its own direction.
        auto st = co_await send_pattern(bi->send, 300000, 2);
        *server_ok = got && st.ok();
      } else {
        auto st = co_await send_pattern(bi->send, 1000, 2);
        auto got = co_await expect_pattern(bi->recv, 300000, 1);
        *server_ok = got && st.ok();
      }
      // Keeps `bi` and the connection alive until the client closes; returning earlier would
      // destroy them while the client may still be reading.
      co_await c->closed();
    };
    auto pair = co_await connect_pair(std::move(on_server));
    auto bi = co_await pair.conn->open_bi();
    bool ok = bi.ok();
    if (ok && client_first) {
      auto st = co_await send_pattern(bi->send, 1000, 1);
      auto got = co_await expect_pattern(bi->recv, 300000, 2);
      ok = st.ok() && got;
    } else if (ok) {
      // Wake the server's accept with the first bytes, then read its whole
      // direction to the end before ending ours.
      std::vector<uint8_t> first(100);
      // The second argument is the offset within the pattern. These 100 bytes start at 0 and the
      // later 299900 start at 100, so the two writes form the single 300000-byte pattern the
      // server expects.
      fill_pattern(first, 0, 1);
      auto st1 = co_await bi->send.write_all(first);
      ok = st1.ok();
      // Only 100 bytes have been sent so far, so the server's direction is read while ours is
      // still open and most of its data is yet to come.
      auto got = co_await expect_pattern(bi->recv, 1000, 2);
      ok = ok && got;
      std::vector<uint8_t> rest(300000 - 100);
      fill_pattern(rest, 100, 1);
      auto st2 = co_await bi->send.write_all(rest);
      auto st3 = co_await bi->send.finish();
      ok = ok && st2.ok() && st3.ok();
    }
    // The server's verdict arrives after our last bytes.
    auto server_done = [&] { return server_ok->load(); };
    // Wait before closing, or the close could cut off bytes the server has yet to read. A failed
    // check on the server leaves the flag false, which looks the same as no verdict and makes this
    // wait fail.
    bool verdict = co_await wait_until(server_done);
    ok = ok && verdict;
    co_await pair.close();
    co_return ok;
  }());
  EXPECT_TRUE(passed);
}

INSTANTIATE_TEST_SUITE_P(Both, OverlayHalfClose,
                         ::testing::Values(HalfCloseCase{"ClientFinishesFirst", true},
                                           HalfCloseCase{"ServerFinishesFirst", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(OverlayStreams, ReadExactTellsAnEarlyFinishFromAReset) {
  struct Outcome {
    ExactRead finished = ExactRead::complete(0);
    ExactRead reset = ExactRead::complete(0);
    ExactRead full = ExactRead::complete(0);
  };
  Outcome out = run([]() -> asio::awaitable<Outcome> {
    auto on_server = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      // Stream 1: 10 bytes then the end. Stream 2: 10 bytes then a reset.
      // Stream 3: exactly 40 bytes.
      for (int i = 0; i < 3; ++i) {
        auto bi = co_await c->accept_bi();
        if (!bi) co_return;
        std::vector<uint8_t> data(i == 2 ? 40 : 10, 7);
        (void)co_await bi->send.write_all(data);
        if (i == 1) {
          bi->send.reset(9);
        } else {
          (void)co_await bi->send.finish();
        }
      }
      co_await c->closed();
    };
    auto pair = co_await connect_pair(std::move(on_server));
    Outcome o;
    for (int i = 0; i < 3; ++i) {
      auto bi = co_await pair.conn->open_bi();
      std::array<uint8_t, 1> hello{1};
      (void)co_await bi->send.write_all(hello);
      std::array<uint8_t, 40> buf{};
      auto r = co_await bi->recv.read_exact(buf);
      (i == 0 ? o.finished : i == 1 ? o.reset : o.full) = std::move(r);
    }
    co_await pair.close();
    co_return o;
  }());
  EXPECT_FALSE(out.finished.ok());
  EXPECT_TRUE(out.finished.is_finished_early());
  EXPECT_EQ(out.finished.received(), 10u);
  EXPECT_FALSE(out.reset.ok());
  EXPECT_FALSE(out.reset.is_finished_early());
  EXPECT_EQ(out.reset.error().stream_code(), std::optional<uint64_t>(9)) << out.reset.error().message();
  EXPECT_TRUE(out.full.ok());
  EXPECT_EQ(out.full.received(), 40u);
}

TEST(OverlayStreams, ReleasedHalvesResetTheirDirection) {
  struct Outcome {
    std::optional<Error> reader_error;  // the server reading a stream whose send half the client dropped
    std::optional<Error> writer_error;  // the client writing to a stream whose receive half the server dropped
  };
  // Written on the server's thread, published by `done`.
  struct Seen {
    std::optional<Error> error;
    std::atomic<bool> done{false};
  };
  Outcome out = run([]() -> asio::awaitable<Outcome> {
    auto reader_error = std::make_shared<Seen>();
    auto on_server = [reader_error](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto first = co_await c->accept_bi();
      if (!first) co_return;
      // Tell the client its stream arrived: a stream reset before anything
      // of it arrived never shows up here at all.
      std::array<uint8_t, 1> seen{1};
      auto st = co_await first->send.write_all(seen);
      if (!st) co_return;
      std::vector<uint8_t> buf(1024);
      for (;;) {
        auto n = co_await first->recv.read_some(buf);
        if (!n) {
          reader_error->error = n.error();
          reader_error->done = true;
          break;
        }
        if (*n == 0) break;
      }
      auto second = co_await c->accept_bi();
      if (!second) co_return;
      { RecvStream dropped = std::move(second->recv); }
      co_await c->closed();
    };
    auto pair = co_await connect_pair(std::move(on_server));
    Outcome o;
    {
      auto bi = co_await pair.conn->open_bi();
      std::vector<uint8_t> data(5000, 1);
      (void)co_await bi->send.write_all(data);
      std::array<uint8_t, 1> seen{};
      (void)co_await bi->recv.read_exact(seen);
      // bi goes out of scope unfinished: RESET_STREAM.
    }
    auto bi = co_await pair.conn->open_bi();
    std::vector<uint8_t> data(64 * 1024, 2);
    for (int i = 0; i < 1000; ++i) {
      auto st = co_await bi->send.write_all(data);
      if (!st) {
        o.writer_error = st.error();
        break;
      }
      co_await sleep_for(1ms);
    }
    auto got_error = [&] { return reader_error->done.load(); };
    (void)co_await wait_until(got_error);
    o.reader_error = reader_error->error;
    co_await pair.close();
    co_return o;
  }());
  // A dropped send half resets its direction with code 0.
  ASSERT_TRUE(out.reader_error);
  EXPECT_EQ(out.reader_error->stream_code(), std::optional<uint64_t>(0)) << out.reader_error->message();
  // A dropped receive half stops the writer; a write learns of it before
  // the STOP_SENDING's code reaches the stream, so only the words say so.
  ASSERT_TRUE(out.writer_error);
  EXPECT_NE(out.writer_error->message().find("stopped by peer"), std::string::npos) << out.writer_error->message();
}

TEST(OverlayStreams, CancelledReadLeavesTheStreamUsable) {
  std::string result = run([]() -> asio::awaitable<std::string> {
    auto on_server = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto bi = co_await c->accept_bi();
      if (!bi) co_return;
      std::array<uint8_t, 1> go{};
      (void)co_await bi->recv.read_exact(go);  // the client says when
      (void)co_await bi->send.write_all(bytes("late"));
      (void)co_await bi->send.finish();
      co_await c->closed();
    };
    auto pair = co_await connect_pair(std::move(on_server));
    auto bi = co_await pair.conn->open_bi();
    std::array<uint8_t, 16> buf{};
    // Nothing comes yet: the timer wins and the read is cancelled.
    auto timer = sleep_for(50ms);
    auto read = bi->recv.read_some(buf);
    // The first to complete wins and || cancels the other; index 1 is the timer, the second
    // operand. The server sends nothing until it gets the go byte, so no data can arrive before
    // the timer ends.
    auto first = co_await (std::move(read) || std::move(timer));
    std::string out = first.index() == 1 ? "timer;" : "read;";
    std::array<uint8_t, 1> go{1};
    (void)co_await bi->send.write_all(go);
    // Reads the same half whose read was just cancelled. Had the cancelled read broken the stream
    // or swallowed bytes, this would not give exactly "late"; an error's message lands in the
    // result and shows in the failure.
    auto all = co_await bi->recv.read_to_end(100);
    out += all ? std::string(all->begin(), all->end()) : all.error().message();
    co_await pair.close();
    co_return out;
  }());
  EXPECT_EQ(result, "timer;late");
}

// A cancelled accept leaves its place in the queue at once: the next stream
// goes to the next accept, not to the caller that gave up. Likewise a
// cancelled wait for the end.
TEST(OverlayStreams, CancelledAcceptsAndWaitsForTheEndLeaveNothingBehind) {
  std::string result = run([]() -> asio::awaitable<std::string> {
    auto on_server = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto go = co_await c->accept_bi();
      if (!go) co_return;
      std::array<uint8_t, 1> byte{};
      (void)co_await go->recv.read_exact(byte);
      auto bi = co_await c->open_bi();
      if (!bi) co_return;
      (void)co_await bi->send.write_all(bytes("hello"));
      (void)co_await bi->send.finish();
      co_await c->closed();
    };
    auto pair = co_await connect_pair(std::move(on_server));
    std::string out;
    for (int i = 0; i < 3; ++i) {
      auto first = co_await (pair.conn->accept_bi() || sleep_for(20ms));
      out += first.index() == 1 ? "timer;" : "accepted;";
      auto end = co_await (pair.conn->closed() || sleep_for(1ms));
      out += end.index() == 1 ? "timer;" : "closed;";
    }
    auto go = co_await pair.conn->open_bi();
    std::array<uint8_t, 1> one{1};
    (void)co_await go->send.write_all(one);
    auto bi = co_await (pair.conn->accept_bi() || sleep_for(5s));
    if (bi.index() == 0 && std::get<0>(bi)) {
      auto all = co_await std::get<0>(bi)->recv.read_to_end(100);
      out += all ? std::string(all->begin(), all->end()) : all.error().message();
    } else {
      out += "no stream";
    }
    co_await pair.close();
    co_return out;
  }());
  EXPECT_EQ(result, "timer;timer;timer;timer;timer;timer;hello");
}

// The one byte a stream starts with, as a letter; "?" when it has none.
asio::awaitable<std::string> first_letter(BiStream& bi) {
  std::array<uint8_t, 1> byte{};
  auto r = co_await bi.recv.read_exact(byte);
  if (!r) co_return "?";
  co_return std::string(1, static_cast<char>(byte[0]));
}

// The server's side of TryAcceptTakesOnlyStreamsThatWait: on the client's
// word, three streams in one turn; on its second word a fourth, and a last
// byte on the first that arrives after the fourth stream.
asio::awaitable<void> open_letter_streams(std::shared_ptr<Connection> c) {
  auto go = co_await c->accept_bi();
  if (!go) co_return;
  (void)co_await first_letter(*go);
  std::vector<BiStream> opened;
  for (int i = 0; i < 4; ++i) {
    auto bi = co_await c->open_bi();
    if (!bi) co_return;
    opened.push_back(std::move(*bi));
  }
  (void)co_await opened[0].send.write_all(bytes("a"));
  (void)co_await opened[1].send.write_all(bytes("b"));
  (void)co_await opened[2].send.write_all(bytes("c"));
  (void)co_await first_letter(*go);
  (void)co_await opened[3].send.write_all(bytes("d"));
  (void)co_await opened[0].send.write_all(bytes("x"));
  co_await c->closed();
}

TEST(OverlayStreams, TryAcceptTakesOnlyStreamsThatWait) {
  // A server that takes a burst of streams in one go asks for the ones that
  // wait without waiting itself: it gets them in the order they were
  // opened, nothing while none waits, and nothing once the connection has
  // ended, even with a stream still waiting.
  std::string result = run([]() -> asio::awaitable<std::string> {
    auto pair = co_await connect_pair(open_letter_streams);
    std::string out = pair.conn->try_accept_bi() ? "early;" : "none;";
    auto go = co_await pair.conn->open_bi();
    (void)co_await go->send.write_all(bytes("g"));
    auto first = co_await pair.conn->accept_bi();
    if (!first) co_return first.error().message();
    std::string letter = co_await first_letter(*first);
    out += letter + ";";
    // The other two came in the same packet as the first.
    for (int i = 0; i < 2; ++i) {
      std::optional<BiStream> more = pair.conn->try_accept_bi();
      if (!more) {
        out += "none;";
        continue;
      }
      letter = co_await first_letter(*more);
      out += letter + ";";
    }
    out += pair.conn->try_accept_bi() ? "extra;" : "none;";
    (void)co_await go->send.write_all(bytes("h"));
    // The fourth stream is there once the byte sent after it is.
    letter = co_await first_letter(*first);
    out += letter + ";";
    pair.conn->close(0, "done");
    out += pair.conn->try_accept_bi() ? "after close" : "none";
    co_await pair.close();
    co_return out;
  }());
  EXPECT_EQ(result, "none;a;b;c;none;x;none");
}

}  // namespace
}  // namespace quorvels::overlay::testing
