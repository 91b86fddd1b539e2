/*
 * Checks how parse_relay_args turns a command line into either of two results: a RelayArgs holding
 * the settings, or an ArgsExit holding an exit status and the text to print. Tables of command
 * lines drive the accepted and refused cases, and each row is parsed afresh, so rows share no
 * state. Each check first asserts which alternative came back, then reads its fields. Refusals are
 * compared by the start of their message, which makes that wording part of what the tests hold
 * fixed.
 */
#include "relay/options.hpp"

#include <gtest/gtest.h>


namespace quorvels::relay {
namespace {

// Rows mix the two spellings, "--flag value" and "--flag=value", sometimes in one command line, so
// both must reach the same fields.
TEST(RelayArgs, accepted_command_lines) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    std::string stun;  // "" when unset
    // One flag stands for both the certificate and the key, since one without the other is
    // refused.
    bool tls;
    // The defaults from here on let a row stop after tls when it sets no names or directory
    // limits.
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
    // The streamed text is evaluated only when the assertion fails. That matters because
    // std::get<ArgsExit> throws while the variant holds RelayArgs. The message also reads args[0],
    // so a row here needs at least one argument.
    ASSERT_TRUE(std::holds_alternative<RelayArgs>(r)) << c.args[0] << " " << std::get<ArgsExit>(r).err;
    const auto& a = std::get<RelayArgs>(r);
    EXPECT_EQ(a.listen.to_string(), c.listen);
    EXPECT_EQ(a.stun ? a.stun->to_string() : "", c.stun);
    EXPECT_EQ(a.tls_cert.has_value(), c.tls);
    EXPECT_EQ(a.tls_key.has_value(), c.tls);
    EXPECT_EQ(a.names, c.names);
    // Zero can stand for "unset" because the parser takes no value below 1 for either directory
    // option, so value_or(0) cannot hide a zero that was given.
    EXPECT_EQ(a.directory_max_records.value_or(0), c.max_records);
    EXPECT_EQ(a.directory_ttl_seconds.value_or(0), c.ttl);
  }
}

TEST(RelayArgs, refused_command_lines_say_why) {
  struct Case {
    std::vector<std::string> args;
    // Only the start of the error text. A row may stop early, as after "'example.net:80': ", to
    // leave the detailed reason open.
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
    // ASSERT rather than EXPECT, because the std::get below would throw on a RelayArgs. A failure
    // here ends the whole test, so later rows do not run.
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r)) << c.first_line;
    const auto& e = std::get<ArgsExit>(r);
    // A refusal exits with 2 and writes to err alone, leaving out empty.
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    // substr clamps to the text's length, so a message shorter than expected shows up as a
    // mismatch instead of throwing.
    EXPECT_EQ(e.err.substr(0, c.first_line.size()), c.first_line);
  }
  // Several numeric rows sit just outside a limit: 60001 against a maximum of 60000, 65535 against
  // a minimum of 65536, and 0 against a minimum of 1. Moving a limit in the parser means changing
  // both the value and the quoted range.
  const Case more[] = {
      {{"--listen", "127.0.0.1:1", "--public-url", "ftp://relay.example.net/"},
       "error: invalid --public-url 'ftp://relay.example.net/': expected http:// or https://"},
      {{"--listen", "127.0.0.1:1", "--public-url", "https://relay.example.net/relay"},
       "error: invalid --public-url 'https://relay.example.net/relay': expected"},
      {{"--listen", "127.0.0.1:1", "--public-url", "https://me@relay.example.net/"},
       "error: invalid --public-url 'https://me@relay.example.net/': expected"},
      {{"--listen", "127.0.0.1:1", "--public-url", "https://relay.example.net/?x"},
       "error: invalid --public-url 'https://relay.example.net/?x': expected"},
      {{"--listen", "127.0.0.1:1", "--public-url", "relay.example.net"}, "error: invalid --public-url 'relay.example.net': "},
      {{"--listen", "127.0.0.1:1", "--allowed-ids="}, "error: --allowed-ids needs a file name"},
      {{"--listen", "127.0.0.1:1", "--metrics-listen", "localhost:9100"}, "error: invalid --metrics-listen 'localhost:9100': "},
      {{"--listen", "127.0.0.1:1", "--link-packet-rate", "0"}, "error: invalid --link-packet-rate '0': expected 1 to 1000000000"},
      {{"--listen", "127.0.0.1:1", "--link-byte-rate", "1e6"}, "error: invalid --link-byte-rate '1e6': expected 1 to"},
      {{"--listen", "127.0.0.1:1", "--link-burst-ms", "60001"}, "error: invalid --link-burst-ms '60001': expected 1 to 60000"},
      {{"--listen", "127.0.0.1:1", "--max-links-per-address", "-1"}, "error: invalid --max-links-per-address '-1'"},
      {{"--listen", "127.0.0.1:1", "--frame-timeout-ms", "0"}, "error: invalid --frame-timeout-ms '0': expected 1 to 3600000"},
      {{"--listen", "127.0.0.1:1", "--buffer-budget", "65535"},
       "error: invalid --buffer-budget '65535': expected 65536 to 1000000000000"},
  };
  for (const auto& c : more) {
    auto r = parse_relay_args(c.args);
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r)) << c.first_line;
    EXPECT_EQ(std::get<ArgsExit>(r).status, 2);
    EXPECT_EQ(std::get<ArgsExit>(r).err.substr(0, c.first_line.size()), c.first_line);
  }
  // The help flag comes last, after the --listen value "bad", and the result must still be status
  // 0 rather than the 2 of a refusal.
  auto help = parse_relay_args({"--listen", "bad", "-h"});
  ASSERT_TRUE(std::holds_alternative<ArgsExit>(help));
  EXPECT_EQ(std::get<ArgsExit>(help).status, 0);
}

TEST(RelayArgs, private_relay_options) {
  // The URL is given without a path, yet the expected form ends in "/", so the parser must add the
  // slash.
  auto r = parse_relay_args({"--listen", "127.0.0.1:1", "--public-url", "HTTPS://Relay.Example.NET:443", "--allowed-ids",
                             "/etc/quorvels-relay/allowed-ids", "--metrics-listen=127.0.0.1:9100", "--link-packet-rate",
                             "5000", "--link-byte-rate", "1000000", "--link-burst-ms", "250", "--max-links-per-address",
                             "8", "--frame-timeout-ms", "2500", "--buffer-budget=1048576"});
  ASSERT_TRUE(std::holds_alternative<RelayArgs>(r)) << std::get<ArgsExit>(r).err;
  const auto& a = std::get<RelayArgs>(r);
  // Written as clients will see it: lower case, default port left out.
  EXPECT_EQ(a.public_url, "https://relay.example.net/");
  EXPECT_EQ(a.allowed_ids, "/etc/quorvels-relay/allowed-ids");
  // The next line dereferences the optional, so the test has to stop here if it is empty.
  ASSERT_TRUE(a.metrics_listen);
  EXPECT_EQ(a.metrics_listen->to_string(), "127.0.0.1:9100");
  // Comparing an optional directly with a number needs no dereference: an empty one equals no
  // value, so an option that was dropped fails the check.
  EXPECT_EQ(a.link_packet_rate, 5000u);
  EXPECT_EQ(a.link_byte_rate, 1000000u);
  EXPECT_EQ(a.link_burst_ms, 250u);
  EXPECT_EQ(a.max_links_per_address, 8u);
  EXPECT_EQ(a.frame_timeout_ms, 2500u);
  EXPECT_EQ(a.buffer_budget, 1048576u);

  // With only --listen given, these options must stay empty rather than be filled with defaults,
  // so the code reading RelayArgs can tell "not given" from a chosen value.
  auto plain = std::get<RelayArgs>(parse_relay_args({"--listen", "127.0.0.1:1"}));
  EXPECT_FALSE(plain.public_url || plain.allowed_ids || plain.metrics_listen || plain.link_packet_rate ||
               plain.link_byte_rate || plain.link_burst_ms || plain.max_links_per_address || plain.frame_timeout_ms ||
               plain.buffer_budget);
}

}  // namespace
}  // namespace quorvels::relay
