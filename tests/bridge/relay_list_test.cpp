#include "bridge/relay_list.hpp"

#include <gtest/gtest.h>

namespace quorvels {
namespace {

Result<RelayChoice> choose(std::optional<std::string> value) {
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
  };
  for (const auto& c : cases) {
    auto choice = choose(c.value);
    ASSERT_TRUE(choice.ok()) << c.value.value_or("(unset)") << ": " << choice.error().message();
    EXPECT_EQ(choice->relays, c.relays) << c.value.value_or("(unset)");
    EXPECT_EQ(choice->warnings.size(), c.warnings) << c.value.value_or("(unset)");
  }
}

TEST(RelaysFromEnv, SetButNothingUsableIsAnError) {
  struct Case {
    std::string value;
    std::vector<std::string> named;  // entries the message must quote
  };
  const Case cases[] = {
      {"127.0.0.1:9", {"\"127.0.0.1:9\""}},
      {"garbage", {"\"garbage\""}},
      {" 127.0.0.1:9 , relay.example.net ,", {"\"127.0.0.1:9\"", "\"relay.example.net\""}},
      {"ftp://a/", {"\"ftp://a/\""}},
      {"http://", {"\"http://\""}},
      {"http://b:0/", {"\"http://b:0/\""}},
      // Refused for its credentials, which the message does not repeat.
      {"http://user:secretpw@b/", {"b/"}},
  };
  for (const auto& c : cases) {
    auto choice = choose(c.value);
    ASSERT_FALSE(choice.ok()) << c.value;
    const std::string& message = choice.error().message();
    EXPECT_TRUE(message.starts_with("QUORVELS_RELAYS names no usable relay")) << message;
    for (const auto& entry : c.named) EXPECT_NE(message.find(entry), std::string::npos) << message;
    EXPECT_EQ(message.find("secretpw"), std::string::npos) << message;
    EXPECT_EQ(choice.error().chain().size(), 1u);
  }
}

}  // namespace
}  // namespace quorvels
