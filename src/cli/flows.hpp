// The host and connect flows, from dispatch to their end.
#pragma once

#include "cli/command.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace quorvels {

awaitable<Status> run_host(const HostCommand& cmd);
awaitable<Status> run_connect(const ConnectCommand& cmd);

}  // namespace quorvels
