#include "relay/options.hpp"

#include <gtest/gtest.h>

#include "overlay/relay/client.hpp"

namespace quorvels::relay {
namespace {

TEST(RelayArgs, accepted_command_lines) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    std::string stun;  // "" when unset
    bool tls;
    std::vector<std::string> names = {};
    uint64_t max_records = 0;  // 0 when unset
    uint64_t ttl = 0;
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:3340"}, "127.0.0.1:3340", "", false},
      {{"--listen=0.0.0.0:443", "--tls-cert", "c.pem", "--tls-key=k.pem"}, "0.0.0.0:443", "", true},
      {{"--stun", "[::1]:3478", "--listen", "[::]:80"}, "[::]:80", "[::1]:3478", false},
      {{"--listen", "0.0.0.0:80", "--name", "relay.example.net", "--name=[2001:db8::1]:8080"},
       "0.0.0.0:80",
       "",
       false,
       {"relay.example.net", "[2001:db8::1]:8080"}},
      {{"--listen", "127.0.0.1:1", "--directory-max-records", "3", "--directory-ttl=60"},
       "127.0.0.1:1", "", false, {}, 3, 60},
  };
  for (const auto& c : cases) {
    auto r = parse_relay_args(c.args);
    ASSERT_TRUE(std::holds_alternative<RelayArgs>(r)) << c.args[0] << " " << std::get<ArgsExit>(r).err;
    const auto& a = std::get<RelayArgs>(r);
    EXPECT_EQ(a.listen.to_string(), c.listen);
    EXPECT_EQ(a.stun ? a.stun->to_string() : "", c.stun);
    EXPECT_EQ(a.tls_cert.has_value(), c.tls);
    EXPECT_EQ(a.tls_key.has_value(), c.tls);
    EXPECT_EQ(a.names, c.names);
    EXPECT_EQ(a.directory_max_records.value_or(0), c.max_records);
    EXPECT_EQ(a.directory_ttl_seconds.value_or(0), c.ttl);
  }
}

TEST(RelayArgs, refused_command_lines_say_why) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, "error: --listen ADDR:PORT is required"},
      {{"--listen", "127.0.0.1:1", "--tls-key", "k.pem"}, "error: --tls-cert and --tls-key go together"},
      {{"--listen", "example.net:80"}, "error: invalid --listen 'example.net:80': "},
      {{"--listen", "127.0.0.1:1", "extra"}, "error: unexpected argument 'extra'"},
      {{"--listen", "127.0.0.1:1", "--tls-cert=", "--tls-key", "k"}, "error: --tls-cert needs a file name"},
      {{"--stun"}, "error: --stun needs a value"},
      {{"--listen", "127.0.0.1:1", "--name"}, "error: --name needs a value"},
      {{"--listen", "127.0.0.1:1", "--name", "relay:99999"}, "error: invalid --name 'relay:99999': invalid port"},
      {{"--listen", "127.0.0.1:1", "--name", "2001:db8::1"},
       "error: invalid --name '2001:db8::1': an IPv6 address must be in brackets"},
      {{"--listen", "127.0.0.1:1", "--directory-max-records", "0"},
       "error: invalid --directory-max-records '0': expected 1 to 10000000"},
      {{"--listen", "127.0.0.1:1", "--directory-ttl", "-5"},
       "error: invalid --directory-ttl '-5': expected 1 to 604800 seconds"},
      {{"--listen", "127.0.0.1:1", "--directory-ttl", "1", "--directory-ttl", "2"},
       "error: --directory-ttl given more than once"},
  };
  for (const auto& c : cases) {
    auto r = parse_relay_args(c.args);
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r)) << c.first_line;
    const auto& e = std::get<ArgsExit>(r);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err.substr(0, c.first_line.size()), c.first_line);
  }
  auto help = parse_relay_args({"--listen", "bad", "-h"});
  ASSERT_TRUE(std::holds_alternative<ArgsExit>(help));
  EXPECT_EQ(std::get<ArgsExit>(help).status, 0);
}

TEST(RelayTarget, relay_urls_give_scheme_host_port_and_host_header) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
    const char* authority;
  };
  const Case cases[] = {
      {"https://relay.example.net/", true, "relay.example.net", 443, "relay.example.net"},
      {"https://relay.example.net:8443/relay?x#y", true, "relay.example.net", 8443, "relay.example.net:8443"},
      {"http://127.0.0.1:3340/", false, "127.0.0.1", 3340, "127.0.0.1:3340"},
      {"http://[::1]:3340/", false, "::1", 3340, "[::1]:3340"},
      {"http://[::1]/", false, "::1", 80, "[::1]"},
      {"https://r.example", true, "r.example", 443, "r.example"},
  };
  for (const auto& c : cases) {
    auto t = parse_relay_target(c.url);
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.error().message();
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->authority, c.authority) << c.url;
  }
}

TEST(RelayTarget, other_urls_are_refused) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"ftp://relay.example.net/", "relay URL must start with http:// or https://"},
      {"relay.example.net", "relay URL must start with http:// or https://"},
      {"https://user:pw@relay.example.net/", "relay URL must not carry a user name or password"},
      {"https:///path", "relay URL has no host"},
      {"https://relay.example.net:0/", "relay URL has an invalid port"},
      {"https://relay.example.net:65536/", "relay URL has an invalid port"},
      {"https://relay.example.net:8x/", "relay URL has an invalid port"},
      {"http://[::1/", "relay URL has an unclosed IPv6 address"},
      {"http://[::1]x/", "relay URL has junk after its IPv6 address"},
  };
  for (const auto& c : cases) {
    auto t = parse_relay_target(c.url);
    ASSERT_FALSE(t.ok()) << c.url;
    EXPECT_EQ(t.error().message(), c.message) << c.url;
  }
}

}  // namespace
}  // namespace quorvels::relay
