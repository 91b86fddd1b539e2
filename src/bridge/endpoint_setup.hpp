// Starting this program's overlay endpoint from its stored secret key.
#pragma once

#include <memory>

#include "overlay/endpoint.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "state/state_files.hpp"

namespace quorvels {

// The endpoint settings from the environment: the default relays (or
// QUORVELS_RELAYS) and the relay proxy, with their notices logged. Fails on
// a setting that could never work, so that the command ends at once instead
// of waiting for relays it cannot reach.
Result<overlay::EndpointOptions> bridge_options_from_env();

// Starts the endpoint with `options` (bridge_options_from_env) and the
// system's trust store.
awaitable<Result<std::shared_ptr<overlay::Endpoint>>> start_bridge_endpoint(const SecretKey& key,
                                                                           overlay::EndpointOptions options);

}  // namespace quorvels
