/*
 * Runs tables of URLs through parse_relay_target and normalise_relay_url, with no network
 * involved. The first two tests split the parser's outcomes into accepted targets and refusals
 * with their messages; the third checks that spellings of one origin normalise to the same kind of
 * string. Each assertion prints its URL, so a failure names its row.
 */
#include "overlay/dial/relay_url.hpp"

#include <gtest/gtest.h>

namespace quorvels::overlay {
namespace {

TEST(RelayUrl, relay_urls_give_scheme_host_port_and_host_header) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    // Without a port in the URL the scheme decides: 443 for https, 80 for http.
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
    // Must be fatal: the checks below read the target, which exists only on success.
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.error().message();
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->authority, c.authority) << c.url;
  }
}

TEST(RelayUrl, other_urls_are_refused) {
  struct Case {
    const char* url;
    const char* message;
  };
  // Port 0 gets a message of its own, while 65536, below, already fails as a URL.
  const Case cases[] = {
      {"ftp://relay.example.net/", "relay URL must start with http:// or https://"},
      {"relay.example.net", "relay URL is not a URL"},
      {"https://user:pw@relay.example.net/", "relay URL must not carry a user name or password"},
      {"https://relay.example.net:0/", "relay URL has an invalid port"},
      {"file:///etc/passwd", "relay URL must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    auto t = parse_relay_target(c.url);
    ASSERT_FALSE(t.ok()) << c.url;
    EXPECT_EQ(t.error().message(), c.message) << c.url;
  }
  // What the URL parser refuses is refused with its reason.
  for (const char* url : {"https://relay.example.net:65536/", "https://relay.example.net:8x/", "http://[::1/",
                          "http://[::1]x/"}) {
    auto t = parse_relay_target(url);
    ASSERT_FALSE(t.ok()) << url;
    // Only the prefix is compared, as the parser's own reason follows it.
    EXPECT_TRUE(t.error().message().starts_with("relay URL is not a URL")) << url << ": " << t.error().message();
  }
}

TEST(RelayUrl, normal_form_is_the_origin) {
  struct Case {
    const char* url;
    // nullopt stands for a refused URL; no reason is returned.
    std::optional<std::string> normal;
  };
  // Host case, path, query, fragment and a default port all vanish, while 3340 stays and a missing
  // final slash is added.
  const Case cases[] = {
      {"https://Relay.Example.NET/relay?x#y", "https://relay.example.net/"},
      {"http://127.0.0.1:3340", "http://127.0.0.1:3340/"},
      {"https://relay.example.net:443/", "https://relay.example.net/"},
      {"127.0.0.1:9", std::nullopt},
      {"ftp://relay.example.net/", std::nullopt},
      {"https://u@relay.example.net/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_relay_url(c.url), c.normal) << c.url;
}

}  // namespace
}  // namespace quorvels::overlay
