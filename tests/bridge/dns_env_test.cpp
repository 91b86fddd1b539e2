#include "bridge/dns_env.hpp"

#include <gtest/gtest.h>

#include <map>

#include "bridge/relay_list.hpp"

namespace quorvels {
namespace {

Result<DnsChoice> choose_dns(std::optional<std::string> zone, std::optional<std::string> servers = std::nullopt) {
  return dns_from_env([=](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "QUORVELS_DNS_ZONE") return zone;
    if (std::string_view(name) == "QUORVELS_DNS_SERVERS") return servers;
    return std::nullopt;
  });
}

TEST(DnsFromEnv, ZoneOrPresetOrNone) {
  struct Case {
    std::optional<std::string> value;
    std::string zone;  // empty: no DNS lookups
  };
  const Case cases[] = {
      {std::nullopt, std::string(DEFAULT_DNS_ZONE)},
      {"", ""},
      {"  ", ""},
      {"dns.test", "dns.test"},
      {" Zone.Example.NET. ", "zone.example.net"},
  };
  for (const auto& c : cases) {
    auto choice = choose_dns(c.value);
    ASSERT_TRUE(choice.ok()) << c.value.value_or("(unset)") << ": " << choice.error().message();
    EXPECT_EQ(choice->zone, c.zone) << c.value.value_or("(unset)");
    EXPECT_TRUE(choice->servers.empty());
  }
  for (const char* bad : {"a..b", "with space.net", "a/b"}) {
    auto choice = choose_dns(std::string(bad));
    ASSERT_FALSE(choice.ok()) << bad;
    EXPECT_NE(choice.error().message().find("QUORVELS_DNS_ZONE"), std::string::npos) << choice.error().message();
  }
}

TEST(DnsFromEnv, ServersWithTheirPorts) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> servers;
    size_t warnings;
  };
  const Case cases[] = {
      {std::nullopt, {}, 0},
      {"", {}, 0},
      {" , ", {}, 0},
      {"127.0.0.1", {"127.0.0.1:53"}, 0},
      {"127.0.0.1:5300, ::1", {"127.0.0.1:5300", "[::1]:53"}, 0},
      {"[::1]:5353,[fd00::1]", {"[::1]:5353", "[fd00::1]:53"}, 0},
      {"dns.example.net,127.0.0.2", {"127.0.0.2:53"}, 1},
      {"127.0.0.1:0,127.0.0.1:99999,127.0.0.3", {"127.0.0.3:53"}, 2},
  };
  for (const auto& c : cases) {
    auto choice = choose_dns("dns.test", c.value);
    ASSERT_TRUE(choice.ok()) << c.value.value_or("(unset)") << ": " << choice.error().message();
    std::vector<std::string> got;
    for (const auto& s : choice->servers) got.push_back(s.to_string());
    EXPECT_EQ(got, c.servers) << c.value.value_or("(unset)");
    EXPECT_EQ(choice->warnings.size(), c.warnings) << c.value.value_or("(unset)");
  }
  auto none = choose_dns("dns.test", "resolver.example.net, 1.2.3");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("QUORVELS_DNS_SERVERS"), std::string::npos);
  EXPECT_NE(none.error().message().find("\"1.2.3\""), std::string::npos) << none.error().message();
}

}  // namespace
}  // namespace quorvels
