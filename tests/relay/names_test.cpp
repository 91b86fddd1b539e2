// Which authorities name a relay: the login check that stops one relay from
// passing another relay's challenge on to its own clients.
#include "relay/names.hpp"

#include <gtest/gtest.h>

#include "relay/server.hpp"

namespace quorvels::relay {
namespace {

TEST(RelayAuthority, splits_host_and_port) {
  struct Case {
    std::string text;
    std::string host;  // "" when refused
    int port;          // -1 when absent
  };
  const Case cases[] = {
      {"relay.example.net", "relay.example.net", -1},
      {"Relay.Example.NET:3340", "relay.example.net", 3340},
      {"127.0.0.1:80", "127.0.0.1", 80},
      {"[::1]:443", "::1", 443},
      {"[::1]", "::1", -1},
      {"", "", -1},
      {":80", "", -1},
      {"relay:", "", -1},
      {"relay:0", "", -1},
      {"relay:65536", "", -1},
      {"relay:8o", "", -1},
      {"::1", "", -1},
      {"[::1", "", -1},
      {"[::1]x", "", -1},
      {"re lay", "", -1},
      {"user@relay", "", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_authority(c.text);
    if (c.host.empty()) {
      EXPECT_FALSE(a.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port ? int{*a->port} : -1, c.port) << c.text;
  }
}

TEST(RelayNamesTest, plain_relay_answers_to_its_listen_address_localhost_and_given_names) {
  auto names = RelayNames::make(SocketAddr::parse("127.0.0.1:3340").value(), nullptr,
                                {"relay.example.net", "203.0.113.7:80"})
                   .value();
  struct Case {
    std::string authority;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:3340", true},
      {"localhost:3340", true},
      {"LOCALHOST:3340", true},
      {"relay.example.net", true},        // any port for a name given without one
      {"relay.example.net:9999", true},
      {"203.0.113.7", true},              // port 80 is the default of http
      {"203.0.113.7:80", true},
      {"203.0.113.7:81", false},
      {"127.0.0.1:3341", false},          // another relay on this machine
      {"127.0.0.1", false},
      {"127.0.0.2:3340", false},
      {"[::1]:3340", false},
      {"relay.evil.example:3340", false},
      {"example.net:3340", false},
      {"", false},
      {"127.0.0.1:3340 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names.names_this_relay(c.authority), c.accepted) << c.authority;
}

TEST(RelayNamesTest, wildcard_listen_answers_to_every_interface_address) {
  auto names = RelayNames::make(SocketAddr::parse("0.0.0.0:3340").value(), nullptr, {}).value();
  EXPECT_TRUE(names.names_this_relay("127.0.0.1:3340"));
  EXPECT_FALSE(names.names_this_relay("127.0.0.1:3341"));
  EXPECT_FALSE(names.names_this_relay("192.0.2.1:3340"));  // TEST-NET-1, never an interface here
  EXPECT_FALSE(names.names_this_relay("[::1]:3340"));     // an IPv4 socket
}

TEST(RelayNamesTest, invalid_given_names_are_refused) {
  auto names = RelayNames::make(SocketAddr::parse("127.0.0.1:1").value(), nullptr, {"relay:x"});
  EXPECT_FALSE(names.ok());
}

}  // namespace
}  // namespace quorvels::relay
