// The whole life of one command: logging, parsing, dispatch.
#pragma once

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace quorvels {

// Runs the command chosen by the process arguments. Help and usage errors end
// the process inside the parser; everything else comes back as the result.
awaitable<Status> run_cli(int argc, char** argv);

}  // namespace quorvels
