#include "cli/command.hpp"

#include <gtest/gtest.h>

namespace quorvels {
namespace {

std::variant<Cli, CliExit> parse(std::vector<std::string> args) { return parse_command_line(args); }

TEST(CommandLine, HostDefaultsAndOptions) {
  auto r = parse({"host"});
  auto& host = std::get<HostCommand>(std::get<Cli>(r).command);
  EXPECT_EQ(host.target.to_string(), "127.0.0.1:8787");
  EXPECT_FALSE(host.state);
  EXPECT_FALSE(host.reset_peers || host.json || host.parent_stdio);

  r = parse({"host", "--target", "[::1]:9000", "--state=/tmp/h.json", "--reset-peers", "--json", "--parent-stdio"});
  auto& full = std::get<HostCommand>(std::get<Cli>(r).command);
  EXPECT_EQ(full.target.to_string(), "[::1]:9000");
  EXPECT_EQ(full.state, "/tmp/h.json");
  EXPECT_TRUE(full.reset_peers && full.json && full.parent_stdio);

  // The parser does not judge loopback; the flow does.
  r = parse({"host", "--target", "10.0.0.5:8787"});
  EXPECT_EQ(std::get<HostCommand>(std::get<Cli>(r).command).target.to_string(), "10.0.0.5:8787");
}

TEST(CommandLine, ConnectPairingRules) {
  auto r = parse({"connect", "CODE"});
  auto& c = std::get<ConnectCommand>(std::get<Cli>(r).command);
  EXPECT_EQ(c.pairing, "CODE");
  EXPECT_EQ(c.listen.to_string(), "127.0.0.1:8787");
  EXPECT_FALSE(c.pairing_stdin || c.defer_auth || c.json || c.parent_stdio || c.state);

  r = parse({"connect", "--pairing-stdin", "--parent-stdio", "--defer-auth", "--listen", "[::1]:8787", "--json"});
  auto& s = std::get<ConnectCommand>(std::get<Cli>(r).command);
  EXPECT_FALSE(s.pairing);
  EXPECT_TRUE(s.pairing_stdin && s.parent_stdio && s.defer_auth && s.json);
  EXPECT_EQ(s.listen.to_string(), "[::1]:8787");

  // A code that starts with a dash can follow "--".
  r = parse({"connect", "--", "-odd"});
  EXPECT_EQ(std::get<ConnectCommand>(std::get<Cli>(r).command).pairing, "-odd");
}

TEST(CommandLine, HelpGoesToStdoutWithStatusZero) {
  const std::vector<std::vector<std::string>> requests = {
      {"-h"}, {"--help"}, {"help"}, {"help", "host"}, {"help", "connect"},
      {"host", "-h"}, {"host", "--help"}, {"connect", "--help"}, {"connect", "CODE", "-h"},
  };
  for (const auto& args : requests) {
    auto r = parse(args);
    auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.status, 0) << args[0];
    EXPECT_TRUE(exit.err.empty());
    EXPECT_NE(exit.out.find("Usage: quorvels-remote"), std::string::npos);
  }
  auto connect_help = std::get<CliExit>(parse({"help", "connect"})).out;
  EXPECT_NE(connect_help.find("Open a local loopback port connected to a remote App Server"), std::string::npos);
  EXPECT_NE(connect_help.find("--pairing-stdin"), std::string::npos);
  EXPECT_NE(connect_help.find("[default: 127.0.0.1:8787]"), std::string::npos);
  // Hidden options work but are not listed.
  EXPECT_EQ(connect_help.find("--defer-auth"), std::string::npos);
  EXPECT_EQ(connect_help.find("--parent-stdio"), std::string::npos);
  EXPECT_EQ(std::get<CliExit>(parse({"help", "host"})).out.find("--parent-stdio"), std::string::npos);
  EXPECT_EQ(std::get<CliExit>(parse({"host", "--help"})).out, std::get<CliExit>(parse({"help", "host"})).out);
}

TEST(CommandLine, NoArgumentsShowsHelpOnStderrWithStatusTwo) {
  auto exit = std::get<CliExit>(parse({}));
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.out.empty());
  EXPECT_EQ(exit.err, std::get<CliExit>(parse({"--help"})).out);
}

TEST(CommandLine, UsageErrorsGoToStderrWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--version"}, "error: unexpected argument '--version' found"},
      {{"-V"}, "error: unexpected argument '-V' found"},
      {{"serve"}, "error: unrecognized subcommand 'serve'"},
      {{"help", "serve"}, "error: unrecognized subcommand 'serve'"},
      {{"host", "--version"}, "error: unexpected argument '--version' found"},
      {{"host", "-t", "127.0.0.1:1"}, "error: unexpected argument '-t' found"},
      {{"host", "--target"}, "error: a value is required for '--target <TARGET>' but none was supplied"},
      {{"host", "extra"}, "error: unexpected argument 'extra' found"},
      {{"host", "--json=yes"}, "error: unexpected value 'yes' for '--json' found; no more were expected"},
      {{"host", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times"},
      {{"host", "--target", "localhost:8787"},
       "error: invalid value 'localhost:8787' for '--target <TARGET>': invalid socket address syntax"},
      {{"connect", "--listen", "localhost:9000", "CODE"},
       "error: invalid value 'localhost:9000' for '--listen <LISTEN>': invalid socket address syntax"},
      {{"connect", "--listen", "127.0.0.1", "CODE"},
       "error: invalid value '127.0.0.1' for '--listen <LISTEN>': invalid socket address syntax"},
      {{"connect"}, "error: the following required arguments were not provided:"},
      {{"connect", "--json"}, "error: the following required arguments were not provided:"},
      {{"connect", "CODE", "--pairing-stdin"}, "error: the argument '[PAIRING]' cannot be used with '--pairing-stdin'"},
      {{"connect", "--pairing-stdin", "CODE"}, "error: the argument '[PAIRING]' cannot be used with '--pairing-stdin'"},
      {{"connect", "A", "B"}, "error: unexpected argument 'B' found"},
      {{"connect", "--state"}, "error: a value is required for '--state <STATE>' but none was supplied"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << c.first_line;
    auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.status, 2) << c.first_line;
    EXPECT_TRUE(exit.out.empty());
    EXPECT_EQ(exit.err.substr(0, exit.err.find('\n')), c.first_line);
    EXPECT_NE(exit.err.find("\nUsage: quorvels-remote"), std::string::npos) << exit.err;
    EXPECT_TRUE(exit.err.ends_with("For more information, try '--help'.\n")) << exit.err;
  }
  auto missing = std::get<CliExit>(parse({"connect"}));
  EXPECT_NE(missing.err.find("<PAIRING>"), std::string::npos);
}

}  // namespace
}  // namespace quorvels
