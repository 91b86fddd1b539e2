// Helpers for overlay tests: a runtime with two threads, endpoints bound to
// loopback, deterministic keys, and a few stream helpers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "overlay/endpoint.hpp"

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

// Runs `task` on an io_context served by `threads` threads until it ends;
// whatever else is still running is dropped with the io_context.
template <class T>
T run(asio::awaitable<T> task, int threads = 2) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out = std::move(v);
    io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<std::shared_ptr<Endpoint>> start(uint8_t n, EndpointOptions opts = loopback_options()) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = co_await start_endpoint(ex, key(n), std::move(opts));
  if (!ep) throw std::runtime_error(ep.error().message());
  co_return *ep;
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

}  // namespace quorvels::overlay::testing
