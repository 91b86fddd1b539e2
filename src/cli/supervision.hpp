// Supervision by a parent process: the ready output and the shutdown signal.
#pragma once

#include <memory>
#include <string>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_addr.hpp"
#include "platform/stdout_writer.hpp"
#include "platform/timer_clock.hpp"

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

// Completes on SIGINT or, with `parent_stdio`, at the end of standard input.
// The interrupt handler is installed by this call, which the flows make
// once set-up has succeeded, just before their ready output; a handler that
// cannot be installed makes the returned operation fail with that error.
awaitable<Status> shutdown_signal(bool parent_stdio);

// The end of a command that serves: the result of `shutdown`, or the error
// of a ready output that could not be written, whichever comes first. The
// ready output is written by the standard output writer meanwhile, so a
// supervisor that does not read it holds up nothing; a stop request while
// it is still unwritten stops the command as at any other time. When
// `shutdown` fails, the ready output is given a moment first: its own write
// error, if it fails at once, is the one reported, as if it had been printed
// before the wait began. That moment passes on `clock`.
awaitable<Status> serve_until_stopped(std::shared_ptr<StdoutText> ready, awaitable<Status> shutdown,
                                      Clock clock = Clock());

}  // namespace quorvels
