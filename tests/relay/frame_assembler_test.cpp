/*
 * Feeds byte streams to FrameAssembler in pieces and checks which frames reach the callback and
 * how much memory stays charged. An assembler draws on a BufferBudget, which reports its use
 * through Metrics, so the tests can watch a partial frame being held and released. One test varies
 * the cuts for a single assembler; the other lets two assemblers compete for one budget.
 */
#include "relay/frame_assembler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvels::relay {
namespace {

using relayproto::FRAME_HEADER_SIZE;

// The header is the type and a four-byte big-endian payload length: 60000 is written as 00 00 EA
// 60. The payload pattern depends on the type, so mixed-up frames differ.
std::vector<uint8_t> frame(uint8_t type, size_t payload_size) {
  std::vector<uint8_t> f = {type, static_cast<uint8_t>(payload_size >> 24), static_cast<uint8_t>(payload_size >> 16),
                            static_cast<uint8_t>(payload_size >> 8), static_cast<uint8_t>(payload_size)};
  for (size_t i = 0; i < payload_size; ++i) f.push_back(static_cast<uint8_t>(i * 7 + type));
  return f;
}

// Whatever the reads cut the stream into, the same frames come out, and
// nothing is held between them.
TEST(FrameAssembler, frames_come_out_whole_however_the_reads_cut_them) {
  const size_t sizes[] = {0, 1, 8, 4095, 4096, 4097, 20000, relayproto::MAX_FRAME_PAYLOAD, 3};
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> want;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    auto f = frame(static_cast<uint8_t>(0x40 + i), sizes[i]);
    want.emplace_back(f.begin() + FRAME_HEADER_SIZE, f.end());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{7}, size_t{4096}, size_t{65541}, stream.size()}) {
    SCOPED_TRACE(chunk);
    Metrics metrics;
    BufferBudget budget(metrics, 1 << 20);
    FrameAssembler assembler(budget);
    std::vector<std::vector<uint8_t>> got;
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      auto piece = std::span(stream).subspan(pos, std::min(chunk, stream.size() - pos));
      Status s = assembler.feed(piece, 1000 + static_cast<int64_t>(pos), [&](uint8_t type, std::span<const uint8_t> p) {
        EXPECT_EQ(type, 0x40 + got.size());
        got.emplace_back(p.begin(), p.end());
        return Status{};
      });
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_LE(budget.used(), relayproto::MAX_FRAME_PAYLOAD);
      // Timestamps start at 1000, so a start time of 0 can only mean that no frame is open. A
      // partly read header may hold no budget yet still keeps the assembler from being idle.
      EXPECT_EQ(assembler.idle(), budget.used() == 0 && assembler.frame_started_ms() == 0);
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(assembler.idle());
    EXPECT_EQ(metrics.buffered_bytes, 0);
  }
}

TEST(FrameAssembler, a_frame_the_budget_has_no_room_for_is_refused_and_holds_nothing) {
  Metrics metrics;
  BufferBudget budget(metrics, 100000);
  EXPECT_EQ(metrics.buffer_budget_bytes, 100000);
  FrameAssembler first(budget), second(budget);
  auto f = frame(4, 60000);
  auto ignore = [](uint8_t, std::span<const uint8_t>) { return Status{}; };
  // More than half of it has come: its whole buffer at once.
  ASSERT_TRUE(first.feed(std::span(f).first(50000), 1, ignore).ok());
  EXPECT_EQ(metrics.buffered_bytes, 60000);
  // The first frame already holds 60000 of 100000, so another 60000 cannot fit. The error counts
  // the five header bytes too, hence 60005.
  Status refused = second.feed(std::span(f).first(50000), 2, ignore);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(second.over_budget());
  EXPECT_EQ(refused.error().message(), "relay buffer memory exhausted: no room for a frame of 60005 bytes");
  EXPECT_TRUE(second.idle());
  // The first keeps what it holds and completes.
  EXPECT_EQ(metrics.buffered_bytes, 60000);
  ASSERT_TRUE(first.feed(std::span(f).subspan(50000), 3, ignore).ok());
  EXPECT_EQ(metrics.buffered_bytes, 0);
}

}  // namespace
}  // namespace quorvels::relay
