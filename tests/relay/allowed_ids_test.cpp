/*
 * Checks how the relay reads its list of allowed endpoint ids and how its token bucket limits a
 * rate. The id tests pass text to parse_allowed_ids and look at either the ids or the line named
 * in the error. The bucket test passes its own times to take(), so it covers minutes without
 * sleeping.
 */
#include "relay/allowed_ids.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "relay/link.hpp"

namespace quorvels::relay {
namespace {

// One digit repeated gives a well-formed id; 'g' gives text of the right length that is not
// hexadecimal.
std::string id_text(char digit) { return std::string(64, digit); }

TEST(AllowedIdsFile, parses_ids_comments_and_blank_lines) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;  // sorted
  };
  const Case cases[] = {
      {"", {}},
      {"# nobody yet\n\n", {}},
      {fmt::format("{}\n{}", id_text('b'), id_text('a')), {id_text('a'), id_text('b')}},
      {fmt::format("  {}  # alice's laptop\r\n", id_text('c')), {id_text('c')}},
      {fmt::format("{}\n{}\n", id_text('A'), id_text('a')), {id_text('a')}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_allowed_ids(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    // The order of iteration is part of the check: 'b' listed before 'a' must come out after it,
    // and the same id in upper and lower case must come out once.
    std::vector<std::string> got;
    for (const auto& id : *parsed) got.push_back(id.to_text());
    EXPECT_EQ(got, c.ids) << c.text;
  }
}

TEST(AllowedIdsFile, names_the_first_bad_line) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {fmt::format("{}\nalice\n", id_text('a')), "line 2: expected an endpoint id of 64 hexadecimal digits, got 'alice'"},
      {fmt::format("\n\n{}", id_text('a').substr(1)), "line 3: expected an endpoint id of 64 hexadecimal digits"},
      {id_text('g'), "line 1: expected an endpoint id of 64 hexadecimal digits"},
      {fmt::format("{} {}", id_text('a'), id_text('b')), "line 1: expected an endpoint id of 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_allowed_ids(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message().substr(0, c.error.size()), c.error);
  }
}

TEST(TokenBucketTest, refills_at_its_rate_up_to_its_burst) {
  TokenBucket bucket(10, std::chrono::milliseconds(500));  // 10 a second, at most 5 saved up
  const int64_t t0 = steady_ms();
  int taken = 0;
  while (bucket.take(1, t0)) ++taken;
  EXPECT_EQ(taken, 5);
  // At 10 a second one token takes 100 ms. The refused attempt at 99 ms must not throw away the
  // time already earned, or the next one would fail.
  EXPECT_FALSE(bucket.take(1, t0 + 99));
  EXPECT_TRUE(bucket.take(1, t0 + 100));
  // A long pause fills it to the burst, no further.
  taken = 0;
  while (bucket.take(1, t0 + 60'000)) ++taken;
  EXPECT_EQ(taken, 5);
  // More than the burst at once never passes; giving back restores.
  EXPECT_FALSE(bucket.take(6, t0 + 120'000));
  // Passing at the same instant shows that the refused take of 6 used up nothing. This empties the
  // bucket, so the two given back are all that is left to take.
  EXPECT_TRUE(bucket.take(5, t0 + 120'000));
  bucket.give_back(2);
  EXPECT_TRUE(bucket.take(2, t0 + 120'000));
  EXPECT_FALSE(bucket.take(1, t0 + 120'000));
  // Time going backwards adds nothing.
  EXPECT_FALSE(bucket.take(1, t0));
}

}  // namespace
}  // namespace quorvels::relay
