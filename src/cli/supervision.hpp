// Supervision by a parent process: the ready output and the shutdown signal.
#pragma once

#include <string>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels {

// The host's ready object: endpointId, event, pairing, role, state, target.
std::string host_ready_json(const EndpointId& id, const std::string& pairing, const std::string& state_path,
                            const SocketAddr& target);

// The client's ready object: endpointId, event, remoteEndpointId, role, state, url.
std::string client_ready_json(const EndpointId& id, const EndpointId& remote, const std::string& state_path,
                              const std::string& url);

// The three text lines printed when the host is ready.
std::string host_ready_text(const std::string& pairing, const SocketAddr& target);

// The two text lines printed when connect is ready.
std::string client_ready_text(const std::string& url);

// Writes `text` to standard output and flushes it.
Status print_stdout(const std::string& text);

// Completes on SIGINT or, with `parent_stdio`, at the end of standard input.
// The interrupt handler is installed by this call, which the flows make
// once set-up has succeeded, just before their ready output.
awaitable<Status> shutdown_signal(bool parent_stdio);

}  // namespace quorvels
