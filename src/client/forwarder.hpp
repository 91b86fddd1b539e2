// The client end of the bridge: the handshake on a stream of the host connection, carrying
// one local TCP connection, and the accept loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "client/host_connection.hpp"
#include "pairing/pairing.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace quorvels {

// A stream on which the host answered ready, or the reason it did not.
awaitable<Result<overlay::BiStream>> open_authenticated(HostConnection& host, const Pairing& pairing);

// Carries one accepted local connection over its own authenticated stream
// until both directions have ended.
awaitable<Status> forward_local(boost::asio::ip::tcp::socket local, std::shared_ptr<HostConnection> host,
                                Pairing pairing);

// Accepts local connections until `shutdown` completes (its result is the
// loop's) or accept fails; each connection gets a task of its own.
awaitable<Status> accept_loop(boost::asio::ip::tcp::acceptor& listener, std::shared_ptr<HostConnection> host,
                              const Pairing& pairing, awaitable<Status> shutdown);

}  // namespace quorvels
