/*
 * Checks the varint encoder and decoder against hand-written byte tables. A varint here holds
 * seven value bits per byte, lowest bits first, with the top bit set on each byte except the last.
 * The first test appends values and decodes the result again, the second feeds bytes and a width
 * straight to the decoder, and the last pins the error texts.
 */
#include "platform/varint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvels {
namespace {

TEST(Varint, WritesShortestEncoding) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // 300 shows the split: its low seven bits are 0x2C, which becomes 0xAC with the top bit set, and
  // 300 >> 7 leaves 0x02.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {65535, {0xFF, 0xFF, 0x03}},
      {UINT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The byte already in the buffer catches an encoder that clears it or writes from the start:
    // the comparison skips one byte and expects the encoding right behind it.
    std::vector<uint8_t> out{0xAA};
    varint_append(out, c.value);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), c.bytes);
    auto r = varint_decode(c.bytes, 64);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->length, c.bytes.size());
  }
}

TEST(Varint, DecodeTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    // The width sets how many bytes may be read and how much the last may hold: 16 bits need three
    // bytes, and after 2 * 7 bits only two are left, hence 0x03.
    unsigned bits;
    bool ok;
    uint64_t value;
    size_t length;
  };
  const Case cases[] = {
      // Trailing bytes after the varint are not part of it.
      {{0x05, 0xFF}, 16, true, 5, 1},
      // Longer than shortest is accepted within the width's byte limit.
      {{0x80, 0x00}, 16, true, 0, 2},
      {{0x81, 0x80, 0x00}, 16, true, 1, 3},
      {{0xFF, 0xFF, 0x03}, 16, true, 65535, 3},
      {{0x80, 0x80, 0x80, 0x80, 0x00}, 32, true, 0, 5},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 32, true, UINT32_MAX, 5},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 64, true, 0, 10},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 64, true, uint64_t{1} << 63, 10},
      // 16 bits: 3 bytes, the last at most 0x03.
      {{0xFF, 0xFF, 0x04}, 16, false, 0, 0},
      {{0x80, 0x80, 0x80, 0x00}, 16, false, 0, 0},
      // 32 bits: 5 bytes, the last at most 0x0f.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 32, false, 0, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, false, 0, 0},
      // 64 bits: 10 bytes, the last at most 0x01.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 64, false, 0, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 64, false, 0, 0},
      // Running out of bytes.
      {{}, 64, false, 0, 0},
      {{0x80}, 64, false, 0, 0},
      {{0xFF, 0xFF}, 16, false, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto r = varint_decode(c.bytes, c.bits);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::to_string(r->value) : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->value, c.value);
      EXPECT_EQ(r->length, c.length);
    }
  }
}

TEST(Varint, ErrorsSayWhy) {
  const std::vector<uint8_t> truncated{0x80, 0x80};
  EXPECT_EQ(varint_decode(truncated, 64).error().message(), "varint is truncated");
  // The length is within the limit, but 4 << 14 is 65536, one more than 16 bits hold.
  const std::vector<uint8_t> wide{0xFF, 0xFF, 0x04};
  EXPECT_EQ(varint_decode(wide, 16).error().message(), "varint does not fit in 16 bits");
}

}  // namespace
}  // namespace quorvels
