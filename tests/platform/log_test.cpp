/*
 * Parses comma-separated filter directives and checks which level each target ends up with,
 * including what happens to malformed directives and to targets that have none of their own.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

namespace quorvels {
namespace {

using L = spdlog::level::level_enum;

TEST(LogFilter, DirectivesSelectLevelsPerTarget) {
  struct Case {
    const char* spec;
    L for_program;
    L for_overlay;
    // How many directives were rejected. Empty entries between commas do not count, so ",,debug,,"
    // gives 0.
    size_t invalid;
  };
  const Case cases[] = {
      {"", L::err, L::err, 0},
      {"warn", L::warn, L::warn, 0},
      {"quorvels_remote=warn", L::warn, L::err, 0},
      {"info,overlay=trace", L::info, L::trace, 0},
      {"overlay=debug, quorvels_remote=WARN", L::warn, L::debug, 0},
      {"bogus=level", L::err, L::err, 1},
      {"=warn", L::err, L::err, 1},
      {"quorvels_remote=warn,nonsense=", L::warn, L::err, 1},
      {"a b=warn,warn", L::warn, L::warn, 1},
      {",,debug,,", L::debug, L::debug, 0},
      {"overlay", L::err, L::trace, 0},
      {"42", L::err, L::err, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> invalid;
    LogFilter f = parse_log_filter(c.spec, &invalid);
    // A bad directive is dropped alone: "quorvels_remote=warn,nonsense=" still sets warn here,
    // while overlay stays at err.
    EXPECT_EQ(f.level_for("quorvels_remote"), c.for_program) << c.spec;
    EXPECT_EQ(f.level_for("overlay"), c.for_overlay) << c.spec;
    EXPECT_EQ(invalid.size(), c.invalid) << c.spec;
  }
}

TEST(LogFilter, NestedTargetsFallBackToTheirParent) {
  LogFilter f = parse_log_filter("overlay=debug,overlay::quic=trace", nullptr);
  EXPECT_EQ(f.level_for("overlay::quic"), L::trace);
  // No directive names overlay::paths, so it takes debug from overlay; relay has no match and gets
  // err.
  EXPECT_EQ(f.level_for("overlay::paths"), L::debug);
  EXPECT_EQ(f.level_for("relay"), L::err);
}

}  // namespace
}  // namespace quorvels
