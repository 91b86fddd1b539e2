// Bulk transfer on one stream, checked end to end with a BLAKE2b digest of
// everything sent and everything received. 64 MiB runs by default (with and
// without GSO, and written and read in place); set QUORVELS_OVERLAY_BIG=1
// for 1 GiB.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>

#include "stream_window.hpp"
#include "support/overlay_fixture.hpp"

namespace quorvels::overlay::testing {
namespace {

using Digest = std::array<uint8_t, 32>;

struct Summary {
  uint64_t bytes = 0;
  Digest digest{};
  bool operator==(const Summary&) const = default;
};

// Fast deterministic bytes: splitmix64.
void fill_random(std::span<uint8_t> out, uint64_t& state) {
  size_t i = 0;
  while (i < out.size()) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i) out[i] = static_cast<uint8_t>(z >> (8 * k));
  }
}

// Sizes that an in-place writer asks for and a taking reader takes, in turn:
// single bytes, block boundaries and more than a take holds at once.
constexpr size_t IN_PLACE_SIZES[] = {1, 4096, 32 * 1024 + 3, 100000, 256 * 1024, 1 << 20};

asio::awaitable<Summary> receive_all(Connection& conn, RecvStream& r, bool in_place) {
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, 32);
  std::vector<uint8_t> buf(128 * 1024);
  ByteQueue::Taken taken;
  Summary s;
  // A reader in place starts once the stream's window has all arrived, so
  // that the writer (with more to write than the window and its send buffer
  // hold) has to wait for room. A bounded poll: nothing tells of bytes that
  // arrive for no reader.
  for (int polls = 0; in_place && polls < 20000; ++polls) {
    const uint64_t unread = co_await conn.unread_bytes();
    if (unread >= STREAM_WINDOW) break;
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  for (size_t turn = 0;; ++turn) {
    if (in_place) {
      auto n = co_await r.take_some(IN_PLACE_SIZES[turn % std::size(IN_PLACE_SIZES)], taken);
      if (!n || *n == 0) break;
      size_t seen = 0;
      for (auto piece : taken.pieces()) {
        crypto_generichash_update(&h, piece.data(), piece.size());
        seen += piece.size();
      }
      if (seen != *n) break;
      s.bytes += *n;
      continue;
    }
    auto n = co_await r.read_some(buf);
    if (!n || *n == 0) break;
    crypto_generichash_update(&h, buf.data(), *n);
    s.bytes += *n;
  }
  crypto_generichash_final(&h, s.digest.data(), s.digest.size());
  co_return s;
}

// Writes up to `n` random bytes in place (less when the space comes in more
// pieces than it takes), reserving more than it fills every other turn;
// returns how many.
asio::awaitable<Result<size_t>> write_in_place(SendStream& to, size_t n, size_t turn, uint64_t& state,
                                               crypto_generichash_state& h) {
  std::array<std::span<uint8_t>, ByteQueue::Taken::MAX_PIECES> space;
  auto count = co_await to.prepare(turn % 2 ? n + 5000 : n, space);
  if (!count) co_return std::move(count).error();
  size_t filled = 0;
  for (size_t i = 0; i < *count && filled < n; ++i) {
    auto piece = space[i].first(std::min(space[i].size(), n - filled));
    fill_random(piece, state);
    crypto_generichash_update(&h, piece.data(), piece.size());
    filled += piece.size();
  }
  to.commit(filled);
  if (filled == 0) co_return Error("prepare gave no space");
  co_return filled;
}

// Sends `total` bytes on a new stream, the peer digests them and answers
// with its summary; returns (sent, received) summaries.
asio::awaitable<std::pair<Summary, Summary>> transfer(uint64_t total, bool gso, bool in_place) {
  EndpointOptions opts = loopback_options();
  opts.gso = gso;
  auto on_server = [in_place](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    auto bi = co_await c->accept_bi();
    if (!bi) co_return;
    Summary got = co_await receive_all(*c, bi->recv, in_place);
    std::array<uint8_t, 40> answer{};
    for (int i = 0; i < 8; ++i) answer[i] = static_cast<uint8_t>(got.bytes >> (8 * i));
    std::copy(got.digest.begin(), got.digest.end(), answer.begin() + 8);
    auto st = co_await bi->send.write_all(answer);
    if (st) st = co_await bi->send.finish();
    (void)co_await c->closed();
  };
  auto pair = co_await connect_pair(std::move(on_server), opts, opts);
  auto bi = co_await pair.conn->open_bi();
  if (!bi) throw std::runtime_error(bi.error().message());
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, 32);
  std::vector<uint8_t> buf(1 << 20);
  uint64_t state = 12345;
  Summary sent;
  for (size_t turn = 0; in_place && sent.bytes < total; ++turn) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(IN_PLACE_SIZES[turn % std::size(IN_PLACE_SIZES)], total - sent.bytes));
    auto written = co_await write_in_place(bi->send, n, turn, state, h);
    if (!written) throw std::runtime_error(written.error().message());
    sent.bytes += *written;
  }
  while (sent.bytes < total) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent.bytes));
    fill_random(std::span(buf).first(n), state);
    crypto_generichash_update(&h, buf.data(), n);
    auto st = co_await bi->send.write_all(std::span(buf).first(n));
    if (!st) throw std::runtime_error(st.error().message());
    sent.bytes += n;
  }
  crypto_generichash_final(&h, sent.digest.data(), sent.digest.size());
  auto fin = co_await bi->send.finish();
  if (!fin) throw std::runtime_error(fin.error().message());
  std::array<uint8_t, 40> answer{};
  auto r = co_await bi->recv.read_exact(answer);
  if (!r) throw std::runtime_error(r.error().message());
  Summary received;
  for (int i = 0; i < 8; ++i) received.bytes |= static_cast<uint64_t>(answer[i]) << (8 * i);
  std::copy(answer.begin() + 8, answer.end(), received.digest.begin());
  co_await pair.close();
  co_return std::make_pair(sent, received);
}

struct TransferCase {
  const char* name;
  uint64_t bytes;
  bool gso;
  bool big;       // only with QUORVELS_OVERLAY_BIG=1
  bool in_place;  // written with prepare/commit, read with take_some
};

class OverlayTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(OverlayTransfer, EveryByteArrivesInOrder) {
  const TransferCase c = GetParam();
  const char* big = std::getenv("QUORVELS_OVERLAY_BIG");
  if (c.big && !(big && std::string(big) == "1")) GTEST_SKIP() << "set QUORVELS_OVERLAY_BIG=1 for the 1 GiB run";
  auto [sent, received] = run(transfer(c.bytes, c.gso, c.in_place));
  EXPECT_EQ(sent.bytes, c.bytes);
  EXPECT_EQ(received, sent);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OverlayTransfer,
                         ::testing::Values(TransferCase{"SixtyFourMiB", 64ull << 20, true, false, false},
                                           TransferCase{"SixtyFourMiBWithoutGso", 64ull << 20, false, false, false},
                                           TransferCase{"SixtyFourMiBInPlace", 64ull << 20, true, false, true},
                                           TransferCase{"OneGiB", 1ull << 30, true, true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvels::overlay::testing
