// Helpers for overlay tests: a runtime with two threads, endpoints bound to
// loopback, deterministic keys, and a few stream helpers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "overlay/connection.hpp"
#include "overlay/endpoint.hpp"
#include "platform/spawn.hpp"

namespace quorvels::overlay::testing {

namespace asio = boost::asio;

// A fixed secret key per test actor.
inline std::array<uint8_t, 32> key(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  k[0] = 0x42;
  return k;
}

inline EndpointOptions loopback_options() {
  EndpointOptions o;
  o.bind_addrs = {SocketAddr::v4_addr({127, 0, 0, 1}, 0), SocketAddr::v6_addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0)};
  return o;
}

// Runs `task` on an io_context until it ends, on this thread alone, as the
// bridge runs its endpoints; whatever else is still running is dropped with
// the io_context.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out = std::move(v);
    io.stop();
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Two GCC 12 coroutine bugs shape this code: a co_await directly inside an
// if/while condition can be miscompiled, and a lambda temporary inside a
// co_await expression is destroyed twice. Results are assigned to variables
// and lambdas named before they are awaited.

// Polls `done` every few milliseconds; gives up (returning false) after
// `limit`, so a broken test ends instead of hanging.
template <class F>
asio::awaitable<bool> wait_until(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

// Waits until every timer completion that a fake `clock` has posted has run,
// so that what its last advance() made due has happened. It polls real
// time on purpose: what those completions sent crosses the real loopback
// meanwhile (a wait that only gave the turn back, reading no time, let a
// keep-alive test step past its idle limit before the pings' answers came,
// 22 of 30 runs under a CPU hog).
template <class FakeClockT>
asio::awaitable<void> settle(const std::shared_ptr<FakeClockT>& clock) {
  auto done = [&] { return clock->in_flight() == 0; };
  const bool settled = co_await wait_until(done);
  if (!settled) throw std::runtime_error("the clock's completions never ran");
}

inline asio::awaitable<std::shared_ptr<Endpoint>> start(uint8_t n, EndpointOptions opts = loopback_options()) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = co_await start_endpoint(ex, key(n), std::move(opts));
  if (!ep) throw std::runtime_error(ep.error().message());
  co_return *ep;
}

// A server that echoes every stream of `c` back to its opener, each on a
// task of its own, until the connection ends.
inline asio::awaitable<void> echo_streams(std::shared_ptr<Connection> c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await c->accept_bi();
    if (!bi) co_return;
    auto echo = [](BiStream s) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await s.recv.read_some(buf);
        if (!n || *n == 0) break;
        if (!co_await s.send.write_all(std::span(buf).first(*n))) co_return;
      }
      (void)co_await s.send.finish();
    };
    spawn_logged(ex, echo(std::move(*bi)), "echo");
  }
}

// Deterministic test data: byte i of a stream seeded with `seed`.
inline void fill_pattern(std::span<uint8_t> out, uint64_t offset, uint32_t seed) {
  for (size_t i = 0; i < out.size(); ++i) {
    uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull + seed;
    out[i] = static_cast<uint8_t>(x >> 56);
  }
}

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline constexpr const char* TEST_ALPN = "quorvels/test/1";

// A server and a client endpoint on loopback, the client connected to the
// server with TEST_ALPN; the server's side of the connection is handed to
// `on_server` (in the server's handler task).
struct Pair {
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Endpoint> client;
  std::shared_ptr<Connection> conn;  // the client's side

  asio::awaitable<void> close() {
    conn.reset();
    co_await client->close();
    co_await server->close();
  }
};

// `on_server`, setting `handed` when it is given a connection.
inline ConnectionHandler noting_handover(ConnectionHandler on_server, std::shared_ptr<std::atomic<bool>> handed) {
  return [handed = std::move(handed), on_server = std::move(on_server)](std::shared_ptr<Connection> c) {
    auto handler = on_server(std::move(c));
    handed->store(true);
    return handler;
  };
}

inline asio::awaitable<Pair> connect_pair(ConnectionHandler on_server, EndpointOptions server_opts = loopback_options(),
                                          EndpointOptions client_opts = loopback_options()) {
  Pair p;
  p.server = co_await start(1, server_opts);
  p.client = co_await start(2, client_opts);
  // A dial completes with the client's side of the handshake; the pair is
  // ready once the server's side has too and handed the connection over.
  auto handed = std::make_shared<std::atomic<bool>>(false);
  p.server->serve(TEST_ALPN, noting_handover(std::move(on_server), handed));
  auto addr = p.server->addr();
  auto conn = co_await p.client->dial(addr, TEST_ALPN);
  if (!conn) {
    std::string why = "dial failed";
    for (const auto& m : conn.error().chain()) why += ": " + m;
    throw std::runtime_error(why);
  }
  auto taken = [handed] { return handed->load(); };
  const bool handed_over = co_await wait_until(taken);
  if (!handed_over) {
    throw std::runtime_error("the server never took the connection");
  }
  p.conn = *conn;
  co_return p;
}

// Writes `total` bytes of pattern `seed` in `chunk`-sized writes, then finishes.
inline asio::awaitable<Status> send_pattern(SendStream& s, uint64_t total, uint32_t seed, size_t chunk = 64 * 1024) {
  std::vector<uint8_t> buf(chunk);
  for (uint64_t off = 0; off < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, total - off));
    fill_pattern(std::span(buf).first(n), off, seed);
    auto st = co_await s.write_all(std::span(buf).first(n));
    if (!st) co_return st;
    off += n;
  }
  co_return co_await s.finish();
}

// Reads to the end; true when exactly `total` bytes of pattern `seed` came
// and the stream ended cleanly.
inline asio::awaitable<bool> expect_pattern(RecvStream& r, uint64_t total, uint32_t seed) {
  std::vector<uint8_t> buf(64 * 1024), want(64 * 1024);
  uint64_t off = 0;
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return false;
    if (*n == 0) break;
    fill_pattern(std::span(want).first(*n), off, seed);
    if (!std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n), want.begin())) co_return false;
    off += *n;
  }
  co_return off == total;
}

}  // namespace quorvels::overlay::testing
