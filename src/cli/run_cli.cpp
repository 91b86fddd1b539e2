/*
 * Installs logging before parsing, exiting with code 101 if that fails, then awaits the host or
 * connect flow picked by the parsed variant and returns its Status.
 */
#include "cli/run_cli.hpp"

#include <cstdio>
#include <cstdlib>

#include "cli/command.hpp"
#include "cli/flows.hpp"
#include "platform/log.hpp"

namespace quorvels {

awaitable<Status> run_cli(int argc, char** argv) {
  if (!install_logging()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::exit(101);
  }
  Cli cli = parse_cli(argc, argv);
  if (auto* host = std::get_if<HostCommand>(&cli.command)) co_return co_await run_host(*host);
  co_return co_await run_connect(std::get<ConnectCommand>(cli.command));
}

}  // namespace quorvels
