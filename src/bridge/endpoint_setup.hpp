// Starting this program's overlay endpoint from its stored secret key.
#pragma once

#include <memory>

#include "overlay/endpoint.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "state/state_files.hpp"

namespace quorvels {

// Starts the endpoint with the default relays (or QUORVELS_RELAYS), the
// relay proxy from the environment and the system's trust store.
awaitable<Result<std::shared_ptr<overlay::Endpoint>>> start_bridge_endpoint(const SecretKey& key);

}  // namespace quorvels
