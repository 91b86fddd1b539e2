#include "bridge/relay_list.hpp"

#include <gtest/gtest.h>

namespace quorvels {
namespace {

RelayChoice choose(std::optional<std::string> value) {
  return relays_from_env([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) != "QUORVELS_RELAYS") return std::nullopt;
    return value;
  });
}

TEST(RelaysFromEnv, ListOrDefault) {
  const std::vector<std::string> defaults(std::begin(DEFAULT_RELAYS), std::end(DEFAULT_RELAYS));
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> relays;
    size_t warnings;
  };
  const Case cases[] = {
      {std::nullopt, defaults, 0},
      {"", defaults, 0},
      {" , ,", defaults, 0},
      {"http://127.0.0.1:3340", {"http://127.0.0.1:3340/"}, 0},
      {"HTTPS://Relay.Example.NET:443/x?y#z", {"https://relay.example.net/"}, 0},
      // Only the origin names a relay.
      {"http://a:1/x,http://a:1/y/", {"http://a:1/"}, 0},
      {" http://a:1/ ,https://b/", {"http://a:1/", "https://b/"}, 0},
      {"http://a:1/,http://A:1", {"http://a:1/"}, 0},
      {"ftp://a/,http://b/", {"http://b/"}, 1},
      {"not a url,http://b/", {"http://b/"}, 1},
      {"http://b/,relay.example.net", {"http://b/"}, 1},
      {"http://user:pw@b/", {}, 1},
      // Set, but nothing usable: no relay at all rather than the default
      // relays that the setting meant to replace.
      {"garbage", {}, 1},
  };
  for (const auto& c : cases) {
    auto choice = choose(c.value);
    EXPECT_EQ(choice.relays, c.relays) << c.value.value_or("(unset)");
    EXPECT_EQ(choice.warnings.size(), c.warnings) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quorvels
