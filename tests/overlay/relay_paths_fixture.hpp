// Helpers for overlay tests with relays: endpoint options, relay-only
// addresses, a digesting stream server and its checking client.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/overlay_fixture.hpp"
#include "support/packet_writers.hpp"
#include "support/relay_process.hpp"

namespace quorvels::overlay::testing {

using namespace std::chrono_literals;

// Initializer lists stay out of coroutines here: g++ 12 cannot build their
// arrays inside a coroutine frame.
inline EndpointOptions with_relays(std::vector<std::string> relays) {
  EndpointOptions o = loopback_options();
  o.relays = std::move(relays);
  // Quick retries: these tests restart relays.
  o.relay_retry_min = 100ms;
  o.relay_retry_max = 1000ms;
  o.relay_connect_timeout = 3000ms;
  return o;
}

inline EndpointOptions with_relay(const std::string& url) { return with_relays(std::vector<std::string>(1, url)); }

// Discovery a few times faster than the bridge's, so the tests wait less.
inline EndpointOptions quick(EndpointOptions o) {
  o.path_timings.heartbeat = 500ms;
  o.path_timings.trust = 1500ms;
  o.path_timings.probe_interval = 300ms;
  o.path_timings.round_interval = 1000ms;
  o.path_timings.round_interval_max = 2000ms;
  return o;
}

// `ep`'s address with nothing but its home relay: a dial to it can only go
// through the relay.
inline EndpointAddr relay_only(const Endpoint& ep) {
  EndpointAddr a;
  a.id = ep.id();
  a.addrs.insert(RelayUrl{ep.home_relay().value()});
  return a;
}

inline asio::awaitable<void> online(Endpoint& ep) {
  Status st = co_await ep.wait_online();
  if (!st) throw std::runtime_error("wait_online failed: " + st.error().message());
}

// A port on which nothing listens (for a moment at least).
inline uint16_t unused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Polls `done` until it holds or `limit` passes (for a relay's counters,
// which follow what endpoints did a moment later). A bounded poll: a relay
// process tells nobody when its counters change.
template <class F>
inline bool settles(F done, std::chrono::milliseconds limit = 10000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::string url_of_port(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Serves streams until the connection ends: each stream's bytes are digested
// and answered with (byte count, BLAKE2b-256), 40 bytes.
inline asio::awaitable<void> digest_streams(std::shared_ptr<Connection> c) {
  for (;;) {
    auto bi = co_await c->accept_bi();
    if (!bi) co_return;
    crypto_generichash_state h;
    crypto_generichash_init(&h, nullptr, 0, 32);
    std::vector<uint8_t> buf(128 * 1024);
    uint64_t total = 0;
    for (;;) {
      auto n = co_await bi->recv.read_some(buf);
      if (!n || *n == 0) break;
      crypto_generichash_update(&h, buf.data(), *n);
      total += *n;
    }
    std::array<uint8_t, 40> answer{};
    for (int i = 0; i < 8; ++i) answer[static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
    crypto_generichash_final(&h, answer.data() + 8, 32);
    auto st = co_await bi->send.write_all(answer);
    if (st) st = co_await bi->send.finish();
  }
}

// Sends `total` pattern bytes on a new stream of `conn`; true when the peer's
// answer matches what was sent.
inline asio::awaitable<bool> send_and_check(Connection& conn, uint64_t total) {
  auto bi = co_await conn.open_bi();
  if (!bi) throw std::runtime_error("open_bi failed: " + bi.error().message());
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, 32);
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t off = 0; off < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - off));
    fill_pattern(std::span(buf).first(n), off, 7);
    crypto_generichash_update(&h, buf.data(), n);
    auto st = co_await bi->send.write_all(std::span(buf).first(n));
    if (!st) throw std::runtime_error("write failed: " + st.error().message());
    off += n;
  }
  std::array<uint8_t, 40> want{};
  for (int i = 0; i < 8; ++i) want[static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
  crypto_generichash_final(&h, want.data() + 8, 32);
  auto fin = co_await bi->send.finish();
  if (!fin) throw std::runtime_error("finish failed: " + fin.error().message());
  std::array<uint8_t, 40> got{};
  auto r = co_await bi->recv.read_exact(got);
  if (!r) throw std::runtime_error("reading the answer failed: " + r.error().message());
  co_return got == want;
}

}  // namespace quorvels::overlay::testing
