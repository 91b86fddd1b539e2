// Pure pieces of the overlay: the byte queue behind stream buffers and the
// peer path's choice of destinations.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "overlay/net/path.hpp"
#include "overlay/quic/byte_queue.hpp"
#include "support/packet_writers.hpp"

namespace quorvels::overlay {
namespace {

// Random appends, reads, drops, piece walks, takes and in-place writes
// (reserve, partial commit), checked against a plain deque.
TEST(ByteQueue, BehavesLikeAFifoAcrossBlockBoundaries) {
  std::mt19937 rng(7);
  ByteQueue q;
  std::deque<uint8_t> model;
  uint8_t next = 0;
  constexpr size_t B = ByteQueue::BLOCK_SIZE;
  const size_t sizes[] = {0, 1, 17, B - 1, B, B + 1, 3 * B + 5};
  for (int step = 0; step < 400; ++step) {
    size_t n = sizes[rng() % std::size(sizes)];
    switch (rng() % 6) {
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
      case 3: {
        ByteQueue::Taken taken;
        size_t got = q.take(n, taken);
        ASSERT_LE(got, std::min(n, model.size()));
        ASSERT_EQ(got, taken.size());
        // Short of `n` only when the pieces ran out.
        if (got < std::min(n, model.size())) {
          ASSERT_EQ(taken.pieces().size(), ByteQueue::Taken::MAX_PIECES);
        }
        for (auto piece : taken.pieces()) {
          for (uint8_t b : piece) {
            ASSERT_EQ(b, model.front());
            model.pop_front();
          }
        }
        break;
      }
      case 4: {
        std::array<std::span<uint8_t>, 8> space;
        size_t count = q.reserve(n, space);
        size_t room = 0;
        for (size_t i = 0; i < count; ++i) room += space[i].size();
        ASSERT_EQ(room, count < space.size() ? n : room);
        size_t keep = room == 0 ? 0 : rng() % (room + 1);
        size_t written = 0;
        for (size_t i = 0; i < count && written < keep; ++i) {
          for (size_t j = 0; j < space[i].size() && written < keep; ++j, ++written) {
            space[i][j] = next;
            model.push_back(next++);
          }
        }
        q.commit(keep);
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

// Taken bytes belong to the taker: clearing the queue, dropping it and
// filling new queues from the recycled blocks leaves them as they were.
TEST(ByteQueue, TakenBytesOutliveTheQueue) {
  constexpr size_t B = ByteQueue::BLOCK_SIZE;
  ByteQueue::Taken taken;
  std::vector<uint8_t> first(3 * B + 100);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
  {
    ByteQueue q;
    q.append(first);
    ASSERT_EQ(q.take(2 * B + 50, taken), 2 * B + 50);
    q.consume(q.size());
  }
  std::vector<ByteQueue> others(16);
  std::vector<uint8_t> noise(4 * B, 0xEE);
  for (auto& other : others) other.append(noise);
  size_t at = 0;
  for (auto piece : taken.pieces()) {
    for (uint8_t b : piece) ASSERT_EQ(b, first[at++]) << "at " << at;
  }
  EXPECT_EQ(at, 2 * B + 50);
}

// Space reserved for a read stays put and unseen until committed, and only
// what was committed appears.
TEST(ByteQueue, ReservedSpaceIsInvisibleUntilCommitted) {
  ByteQueue q;
  q.append(std::vector<uint8_t>(10, 1));
  std::array<std::span<uint8_t>, 4> space;
  ASSERT_EQ(q.reserve(2 * ByteQueue::BLOCK_SIZE, space), 3u);  // the rest of the first block, a block, a bit
  std::array<std::span<const uint8_t>, 4> stored;
  EXPECT_EQ(q.pieces(0, stored), 1u);
  EXPECT_EQ(q.size(), 10u);
  space[0][0] = 2;
  space[0][1] = 3;
  q.commit(2);
  EXPECT_EQ(q.size(), 12u);
  std::vector<uint8_t> out(20);
  ASSERT_EQ(q.read(out), 12u);
  EXPECT_EQ(out[10], 2);
  EXPECT_EQ(out[11], 3);

  // A commit never reaches past the space handed out.
  std::array<std::span<uint8_t>, 1> one;
  ASSERT_EQ(q.reserve(3 * ByteQueue::BLOCK_SIZE, one), 1u);
  q.commit(one[0].size() + 100);
  EXPECT_EQ(q.size(), one[0].size());
}

// A stream between bursts holds no buffer space: a queue gives its blocks
// back when it runs empty, except while space is reserved for a read.
TEST(ByteQueue, AnEmptiedQueueHoldsNoBlock) {
  ByteQueue q;
  q.append(std::vector<uint8_t>(100, 1));
  EXPECT_EQ(q.held(), ByteQueue::BLOCK_SIZE);
  q.consume(100);
  EXPECT_EQ(q.held(), 0u);

  q.append(std::vector<uint8_t>(100, 2));
  ByteQueue::Taken taken;
  q.take(1000, taken);
  EXPECT_EQ(q.held(), 0u);
  EXPECT_EQ(taken.pieces()[0][99], 2);

  std::array<std::span<uint8_t>, 2> space;
  q.append(std::vector<uint8_t>(10, 3));
  ASSERT_EQ(q.reserve(100, space), 1u);
  q.consume(10);  // emptied while a read is under way: the space stays
  EXPECT_EQ(q.held(), ByteQueue::BLOCK_SIZE);
  space[0][0] = 4;
  q.commit(1);
  EXPECT_EQ(q.held(), ByteQueue::BLOCK_SIZE);
  q.consume(1);
  EXPECT_EQ(q.held(), 0u);
  ASSERT_EQ(q.reserve(100, space), 1u);
  q.commit(0);
  EXPECT_EQ(q.held(), 0u);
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

}

TEST(PeerPath, APeerThatReachedUsIsAnsweredEveryWayItCameThroughItsRelaysUntilOneIsConfirmed) {
  auto c = SocketAddr::v4_addr({198, 51, 100, 7}, 2000);
  auto forged = SocketAddr::v4_addr({203, 0, 113, 9}, 53);
  auto relay = [](uint8_t n) { return relay_path_addr(n - 1u); };
  PeerPath q = PeerPath::answering(c);
  ASSERT_EQ(q.destinations().size(), 1u);
  EXPECT_EQ(q.destinations()[0], c);
  EXPECT_FALSE(q.confirmed());
  // Another direct source is not taken: anyone can put it on a packet.
  EXPECT_FALSE(q.add_answer_path(forged));
  EXPECT_TRUE(q.add_answer_path(relay(1)));
  EXPECT_FALSE(q.add_answer_path(relay(1)));
  EXPECT_EQ(std::vector<SocketAddr>(q.destinations().begin(), q.destinations().end()),
            (std::vector<SocketAddr>{c, relay(1)}));
  for (uint8_t n = 2; n < 10; ++n) q.add_answer_path(relay(n));
  EXPECT_EQ(q.destinations().size(), PeerPath::MAX_ANSWER_PATHS);
  // The way the handshake completed is the one way from then on.
  q.on_authenticated(relay(1));
  ASSERT_EQ(q.destinations().size(), 1u);
  EXPECT_EQ(q.destinations()[0], relay(1));
  EXPECT_FALSE(q.add_answer_path(relay(9)));
}

TEST(PeerPath, APeerHeardThroughTheRelayWhileWeSendDirectIsAnsweredBothWaysUntilItIsBack) {
  auto direct = SocketAddr::v4_addr({198, 51, 100, 7}, 2000);
  auto forged = SocketAddr::v4_addr({203, 0, 113, 9}, 53);
  const auto relay = relay_path_addr(0);
  auto route = std::make_shared<PeerRoute>();
  route->current = direct;
  PeerPath p = PeerPath::dialled({direct}, route);
  p.on_authenticated(direct);
  const auto dests = [&] { return std::vector<SocketAddr>(p.destinations().begin(), p.destinations().end()); };
  EXPECT_FALSE(p.also_answer(forged)) << "a direct source proves nothing";
  EXPECT_EQ(dests(), (std::vector<SocketAddr>{direct}));
  EXPECT_TRUE(p.also_answer(relay));
  EXPECT_FALSE(p.also_answer(relay)) << "new only once";
  EXPECT_EQ(dests(), (std::vector<SocketAddr>{direct, relay}));
  // Heard on the direct path again: one way.
  p.heard_from(relay);
  EXPECT_EQ(dests().size(), 2u);
  p.heard_from(direct);
  EXPECT_EQ(dests(), (std::vector<SocketAddr>{direct}));
  // The route moved: one way, the new one.
  EXPECT_TRUE(p.also_answer(relay));
  route->current = relay;
  p.moved();
  EXPECT_EQ(dests(), (std::vector<SocketAddr>{relay}));
  EXPECT_FALSE(p.also_answer(relay)) << "on the relay already";
}

// The writer at the end of a test's chain: it refuses what arrives from one
// address (as a NAT refuses the unasked), and remembers the way in.
class RefusingWriter final : public PacketWriter {
 public:
  size_t write(UdpSocket*, const SocketAddr&, const uint8_t*, size_t len, size_t) override {
    written += len;
    return len;
  }
  bool admit(const SocketAddr& from) override { return from != refused; }
  void attach(Deliver d) override { deliver = std::move(d); }
  void close() override { closed = true; }
  SocketAddr refused = SocketAddr::v4_addr({203, 0, 113, 9}, 53);
  Deliver deliver;
  size_t written = 0;
  bool closed = false;
};

// Decorators in front of a writer pass on what they do not change: what
// arrives is still refused where the writer behind refuses it, the way in
// reaches it, and so does the close.
TEST(ForwardingWriter, DecoratorsPassOnAdmitAttachAndClose) {
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  const auto asked = SocketAddr::v4_addr({198, 51, 100, 7}, 2000);
  const std::function<std::shared_ptr<PacketWriter>(std::shared_ptr<PacketWriter>)> makers[] = {
      [](auto inner) { return std::make_shared<ForwardingWriter>(inner); },
      [](auto inner) { return std::make_shared<testing::CableWriter>(inner); },
      [&](auto inner) { return std::make_shared<testing::ImpairedWriter>(inner, strand, testing::Impairment{}); },
  };
  for (size_t i = 0; i < std::size(makers); ++i) {
    auto inner = std::make_shared<RefusingWriter>();
    auto w = makers[i](inner);
    EXPECT_FALSE(w->admit(inner->refused)) << "decorator " << i;
    EXPECT_TRUE(w->admit(asked)) << "decorator " << i;
    w->attach([](const SocketAddr&, std::span<uint8_t>, size_t) {});
    EXPECT_TRUE(inner->deliver) << "decorator " << i;
    w->close();
    EXPECT_TRUE(inner->closed) << "decorator " << i;
  }
}

}  // namespace
}  // namespace quorvels::overlay
