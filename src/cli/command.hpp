// The command line: two subcommands, their options, help and usage errors.
//
// A small parser of our own rather than a general library: the exact
// behaviours wanted (help on stderr with status 2 for no arguments, a `help`
// subcommand, hidden options with help texts, a positional that is required
// unless a flag is given and conflicts with it, strict socket addresses) took
// less code here than bending a library to them.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/socket_addr.hpp"

namespace quorvels {

struct HostCommand {
  SocketAddr target;
  std::optional<std::string> state;
  bool reset_peers = false;
  bool json = false;
  bool parent_stdio = false;
};

struct ConnectCommand {
  std::optional<std::string> pairing;
  bool pairing_stdin = false;
  bool defer_auth = false;
  SocketAddr listen;
  std::optional<std::string> state;
  bool json = false;
  bool parent_stdio = false;
};

using Command = std::variant<HostCommand, ConnectCommand>;

struct Cli {
  Command command;
};

// What the parser decided when it does not produce a Cli: text for stdout or
// stderr and the exit status (0 for help, 2 for usage errors).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name.
std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args);

// Parses the process arguments; on help or a usage error prints and exits.
Cli parse_cli(int argc, char** argv);

}  // namespace quorvels
