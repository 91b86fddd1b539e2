// Pure pieces of the overlay: the byte queue behind stream buffers and the
// peer path's choice of destinations.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "overlay/byte_queue.hpp"
#include "overlay/path.hpp"

namespace quorvels::overlay {
namespace {

// Random appends, reads, drops and piece walks, checked against a plain deque.
TEST(ByteQueue, BehavesLikeAFifoAcrossBlockBoundaries) {
  std::mt19937 rng(7);
  ByteQueue q;
  std::deque<uint8_t> model;
  uint8_t next = 0;
  constexpr size_t B = ByteQueue::BLOCK_SIZE;
  const size_t sizes[] = {0, 1, 17, B - 1, B, B + 1, 3 * B + 5};
  for (int step = 0; step < 400; ++step) {
    size_t n = sizes[rng() % std::size(sizes)];
    switch (rng() % 4) {
      case 0: {
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = next++;
        q.append(data);
        model.insert(model.end(), data.begin(), data.end());
        break;
      }
      case 1: {
        std::vector<uint8_t> out(n);
        size_t got = q.read(out);
        ASSERT_EQ(got, std::min(n, model.size()));
        for (size_t i = 0; i < got; ++i) {
          ASSERT_EQ(out[i], model.front());
          model.pop_front();
        }
        break;
      }
      case 2: {
        size_t dropped = q.consume(n);
        ASSERT_EQ(dropped, std::min(n, model.size()));
        model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(dropped));
        break;
      }
      default: {
        size_t skip = model.empty() ? 0 : rng() % model.size();
        std::array<std::span<const uint8_t>, 4> pieces;
        size_t count = q.pieces(skip, pieces);
        size_t at = skip;
        for (size_t i = 0; i < count; ++i) {
          ASSERT_FALSE(pieces[i].empty());
          for (uint8_t b : pieces[i]) ASSERT_EQ(b, model[at++]);
        }
        if (count < pieces.size()) {
          ASSERT_EQ(at, model.size());
        }
        break;
      }
    }
    ASSERT_EQ(q.size(), model.size());
    ASSERT_EQ(q.tail() - q.head(), model.size());
  }
}

TEST(ByteQueue, StoredBytesNeverMoveWhileMoreIsAppended) {
  ByteQueue q;
  std::vector<uint8_t> first(100, 1);
  q.append(first);
  std::array<std::span<const uint8_t>, 1> before;
  ASSERT_EQ(q.pieces(0, before), 1u);
  const uint8_t* p = before[0].data();
  std::vector<uint8_t> more(5 * ByteQueue::BLOCK_SIZE, 2);
  q.append(more);
  std::array<std::span<const uint8_t>, 1> after;
  ASSERT_EQ(q.pieces(0, after), 1u);
  EXPECT_EQ(after[0].data(), p);
  EXPECT_EQ(p[99], 1);
}

TEST(PeerPath, ADialledPeerIsTriedEverywhereUntilOneAddressAnswers) {
  auto a = SocketAddr::v4_addr({192, 0, 2, 1}, 1000);
  auto b = SocketAddr::v6_addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1000);
  auto c = SocketAddr::v4_addr({198, 51, 100, 7}, 2000);
  PeerPath p = PeerPath::dialled({a, b});
  EXPECT_EQ(p.destinations().size(), 2u);
  EXPECT_FALSE(p.confirmed());
  p.on_authenticated(b);
  ASSERT_EQ(p.destinations().size(), 1u);
  EXPECT_EQ(p.destinations()[0], b);
  // A later source does not move the path: that is path discovery's job.
  p.on_authenticated(c);
  EXPECT_EQ(p.destinations()[0], b);

  PeerPath q = PeerPath::answering(c);
  ASSERT_EQ(q.destinations().size(), 1u);
  EXPECT_EQ(q.destinations()[0], c);
  EXPECT_EQ(q.confirmed(), c);
}

}  // namespace
}  // namespace quorvels::overlay
