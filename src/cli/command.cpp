/*
 * Matches arguments against two static option tables and returns either a filled command or the
 * text and status to exit with. scan() stores raw strings by table position, and parse_host and
 * parse_connect then turn them into typed fields by fixed index. The same tables produce the help
 * text, so an option is described in one place. Errors and help requests travel upwards as CliExit
 * values until parse_cli prints them and ends the process.
 */
#include "cli/command.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string_view>

namespace quorvels {

namespace {

constexpr std::string_view PROGRAM = "quorvels-remote";
constexpr std::string_view ABOUT =
    "Private bridge to a Quorvels App Server over the quorvels peer-to-peer QUIC overlay network";
constexpr std::string_view HOST_ABOUT = "Expose a loopback App Server through the quorvels overlay network";
constexpr std::string_view CONNECT_ABOUT = "Open a local loopback port connected to a remote App Server";
constexpr std::string_view DEFAULT_ADDR = "127.0.0.1:8787";

// One option of a subcommand. `value_name` is empty for flags.
struct OptionSpec {
  // Stored without the leading dashes, which scan() removes before it compares.
  std::string_view long_name;
  std::string_view value_name;
  // Empty when there is none. Otherwise help shows it, and addr_value() parses it like typed
  // input.
  std::string_view default_value;
  std::string_view help;
  // Leaves the option out of the help text and its column width; scan() still accepts it.
  bool hidden = false;
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view about;
  // The order is fixed by the parse functions, which read the scanned values by index.
  std::vector<OptionSpec> options;
  std::string_view positional;  // empty when the subcommand takes none
  std::string_view usage_tail;  // what follows "Usage: quorvels-remote <name>"
};

// parse_host relies on these positions: 0 target, 1 state, 2 reset-peers, 3 json, 4 parent-stdio.
const SubcommandSpec& host_spec() {
  static const SubcommandSpec spec{
      "host",
      HOST_ABOUT,
      {
          {"target", "TARGET", DEFAULT_ADDR, ""},
          {"state", "STATE", "", ""},
          {"reset-peers", "", "", ""},
          {"json", "", "", ""},
          {"parent-stdio", "", "", "Exit when the supervising process closes stdin", true},
      },
      "",
      "[OPTIONS]",
  };
  return spec;
}

// parse_connect relies on these positions: 0 pairing-stdin, 1 defer-auth, 2 listen, 3 state, 4
// json, 5 parent-stdio. An option inserted before the end shifts the later ones.
const SubcommandSpec& connect_spec() {
  static const SubcommandSpec spec{
      "connect",
      CONNECT_ABOUT,
      {
          {"pairing-stdin", "", "", ""},
          {"defer-auth", "", "", "Let a supervising desktop verify the first request instead", true},
          {"listen", "LISTEN", DEFAULT_ADDR, ""},
          {"state", "STATE", "", ""},
          {"json", "", "", ""},
          {"parent-stdio", "", "", "Read one pairing line, then exit when the supervising process closes stdin",
           true},
      },
      "PAIRING",
      "[OPTIONS] [PAIRING]",
  };
  return spec;
}

// Gives "--target <TARGET>" for an option with a value and "--json" for a flag, in help and in
// error messages alike.
std::string option_label(const OptionSpec& o) {
  std::string s = fmt::format("--{}", o.long_name);
  if (!o.value_name.empty()) s += fmt::format(" <{}>", o.value_name);
  return s;
}

std::string main_help() {
  std::string s = fmt::format("{}\n\nUsage: {} <COMMAND>\n\nCommands:\n", ABOUT, PROGRAM);
  s += fmt::format("  {:<9}{}\n", "host", HOST_ABOUT);
  s += fmt::format("  {:<9}{}\n", "connect", CONNECT_ABOUT);
  s += fmt::format("  {:<9}{}\n", "help", "Print this message or the help of the given subcommand");
  s += "\nOptions:\n  -h, --help  Print help\n";
  return s;
}

std::string sub_help(const SubcommandSpec& spec) {
  std::string s = fmt::format("{}\n\nUsage: {} {} {}\n", spec.about, PROGRAM, spec.name, spec.usage_tail);
  if (!spec.positional.empty()) s += fmt::format("\nArguments:\n  [{}]\n", spec.positional);
  // Column for the help texts: widest visible label plus two spaces.
  size_t width = std::string_view("-h, --help").size();
  for (auto& o : spec.options) {
    // The 4 covers the "-h, " that long options are indented past. For host, "--target <TARGET>"
    // has 17 characters, so width becomes 21; with the two leading spaces the label column is 23
    // wide.
    if (!o.hidden) width = std::max(width, 4 + option_label(o).size());
  }
  s += "\nOptions:\n";
  for (auto& o : spec.options) {
    if (o.hidden) continue;
    std::string text;
    if (!o.help.empty()) text = o.help;
    if (!o.default_value.empty()) text += fmt::format("{}[default: {}]", text.empty() ? "" : " ", o.default_value);
    std::string line = fmt::format("      {}", option_label(o));
    // Padding is added only when a text follows, so lines without one have no trailing spaces.
    if (!text.empty()) line = fmt::format("{:<{}}  {}", line, width + 2, text);
    s += line + "\n";
  }
  s += fmt::format("{:<{}}  {}\n", "  -h, --help", width + 2, "Print help");
  return s;
}

CliExit usage_error(std::string message, std::string_view usage) {
  return CliExit{2, "",
                 fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage)};
}

CliExit help_exit(std::string text) { return CliExit{0, std::move(text), ""}; }

std::string sub_usage(const SubcommandSpec& spec) {
  return fmt::format("{} {} {}", PROGRAM, spec.name, spec.usage_tail);
}

// The raw result of scanning a subcommand's arguments.
struct Scanned {
  // An absent option is nullopt. A flag that was given holds an empty string, so callers test
  // has_value() and not the text.
  std::vector<std::optional<std::string>> values;  // per option, in spec order
  std::optional<std::string> positional;
};

// Goes through the arguments once from the left and returns at the first help request or error.
// Thus "--json --json --help" reports the repeated flag, while "--help --json --json" prints help.
std::variant<Scanned, CliExit> scan(const SubcommandSpec& spec, std::span<const std::string> args) {
  Scanned out;
  out.values.resize(spec.options.size());
  const std::string usage = sub_usage(spec);
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_done && (arg == "-h" || arg == "--help")) return help_exit(sub_help(spec));
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    // A lone "-" is not taken for an option and is handled as a positional.
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      std::string_view name = arg;
      std::optional<std::string> inline_value;
      if (name.starts_with("--")) {
        name.remove_prefix(2);
        // Splits at the first '=' only: "--state=a=b" has the value "a=b", and "--state=" has an
        // empty value that still counts as given.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
          inline_value = std::string(name.substr(eq + 1));
          name = name.substr(0, eq);
        }
      } else {
        // An argument with a single dash gets an empty name, which the lookup below never matches,
        // so "-x" is reported as unexpected.
        name = {};
      }
      const OptionSpec* opt = nullptr;
      size_t index = 0;
      for (; index < spec.options.size(); ++index) {
        if (!name.empty() && spec.options[index].long_name == name) {
          opt = &spec.options[index];
          break;
        }
      }
      if (!opt) return usage_error(fmt::format("unexpected argument '{}' found", arg), usage);
      if (out.values[index]) {
        return usage_error(fmt::format("the argument '{}' cannot be used multiple times", option_label(*opt)),
                           usage);
      }
      if (opt->value_name.empty()) {
        if (inline_value) {
          return usage_error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                         *inline_value, opt->long_name),
                             usage);
        }
        out.values[index] = "";
        continue;
      }
      if (inline_value) {
        out.values[index] = std::move(inline_value);
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like: "--state --json" stores "--json" as
        // the state and leaves the json flag unset.
        out.values[index] = args[++i];
      } else {
        return usage_error(
            fmt::format("a value is required for '{}' but none was supplied", option_label(*opt)), usage);
      }
      continue;
    }
    if (spec.positional.empty() || out.positional) {
      return usage_error(fmt::format("unexpected argument '{}' found", arg), usage);
    }
    out.positional = arg;
  }
  return out;
}

// Given and default texts take the same path, so an option used here needs a default that parses.
// An explicitly empty value is parsed as it is and not replaced by the default.
std::variant<SocketAddr, CliExit> addr_value(const SubcommandSpec& spec, const Scanned& s, size_t index) {
  const OptionSpec& opt = spec.options[index];
  std::string text = s.values[index] ? *s.values[index] : std::string(opt.default_value);
  auto parsed = SocketAddr::parse(text);
  if (!parsed) {
    return usage_error(
        fmt::format("invalid value '{}' for '{}': {}", text, option_label(opt), parsed.error().message()),
        sub_usage(spec));
  }
  return *parsed;
}

std::variant<Cli, CliExit> parse_host(std::span<const std::string> args) {
  const auto& spec = host_spec();
  auto scanned = scan(spec, args);
  if (auto* exit = std::get_if<CliExit>(&scanned)) return *exit;
  auto& s = std::get<Scanned>(scanned);
  HostCommand cmd;
  auto target = addr_value(spec, s, 0);
  if (auto* exit = std::get_if<CliExit>(&target)) return *exit;
  cmd.target = std::get<SocketAddr>(target);
  cmd.state = s.values[1];
  cmd.reset_peers = s.values[2].has_value();
  cmd.json = s.values[3].has_value();
  cmd.parent_stdio = s.values[4].has_value();
  return Cli{cmd};
}

std::variant<Cli, CliExit> parse_connect(std::span<const std::string> args) {
  const auto& spec = connect_spec();
  auto scanned = scan(spec, args);
  if (auto* exit = std::get_if<CliExit>(&scanned)) return *exit;
  auto& s = std::get<Scanned>(scanned);
  ConnectCommand cmd;
  cmd.pairing = s.positional;
  cmd.pairing_stdin = s.values[0].has_value();
  cmd.defer_auth = s.values[1].has_value();
  auto listen = addr_value(spec, s, 2);
  if (auto* exit = std::get_if<CliExit>(&listen)) return *exit;
  cmd.listen = std::get<SocketAddr>(listen);
  // The listen address has been checked by now, so a bad --listen is reported ahead of a
  // conflicting or missing pairing source.
  if (cmd.pairing && cmd.pairing_stdin) {
    return usage_error("the argument '[PAIRING]' cannot be used with '--pairing-stdin'",
                       fmt::format("{} connect <PAIRING|--pairing-stdin>", PROGRAM));
  }
  if (!cmd.pairing && !cmd.pairing_stdin) {
    return usage_error("the following required arguments were not provided:\n  <PAIRING>",
                       fmt::format("{} connect <PAIRING|--pairing-stdin>", PROGRAM));
  }
  // From here on exactly one pairing source is set, which run_connect needs when it picks between
  // the argument and standard input.
  cmd.state = s.values[3];
  cmd.json = s.values[4].has_value();
  cmd.parent_stdio = s.values[5].has_value();
  return Cli{cmd};
}

}  // namespace

std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args) {
  const std::string top_usage = fmt::format("{} <COMMAND>", PROGRAM);
  if (args.empty()) return CliExit{2, "", main_help()};
  const std::string& first = args[0];
  // args is not empty here, so begin() + 1 is valid. The span borrows from args and copies
  // nothing.
  std::span<const std::string> rest(args.begin() + 1, args.end());
  if (first == "-h" || first == "--help") return help_exit(main_help());
  if (first == "host") return parse_host(rest);
  if (first == "connect") return parse_connect(rest);
  if (first == "help") {
    if (rest.empty()) return help_exit(main_help());
    // Surplus arguments are checked before the name, so "help foo bar" complains about "bar".
    if (rest.size() > 1) return usage_error(fmt::format("unexpected argument '{}' found", rest[1]), top_usage);
    if (rest[0] == "host") return help_exit(sub_help(host_spec()));
    if (rest[0] == "connect") return help_exit(sub_help(connect_spec()));
    if (rest[0] == "help") return help_exit(main_help());
    return usage_error(fmt::format("unrecognized subcommand '{}'", rest[0]), top_usage);
  }
  if (first.size() > 1 && first[0] == '-') {
    return usage_error(fmt::format("unexpected argument '{}' found", first), top_usage);
  }
  return usage_error(fmt::format("unrecognized subcommand '{}'", first), top_usage);
}

Cli parse_cli(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start of
  // the range past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = parse_command_line(args);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  auto& exit = std::get<CliExit>(result);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // Does not return, so no result is needed after it; destructors of local objects do not run.
  std::exit(exit.status);
}

}  // namespace quorvels
