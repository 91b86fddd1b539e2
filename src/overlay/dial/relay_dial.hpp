// Reaching a relay server: a TCP connection, direct or through the
// configured dialer (an HTTP proxy), and TLS over it verified against the
// relay's name. Relay links and the directory's requests both start here.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "overlay/dial/relay_url.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "relaylink/link_stream.hpp"

namespace quorvels::overlay {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Resolves the relay's host and connects to the first address that answers.
awaitable<Result<tcp::socket>> dial_direct(const RelayTarget& target);

// A TLS client context that trusts the operating system's certificate store
// and nothing else, and requires a valid certificate.
Result<std::shared_ptr<ssl::context>> make_system_tls_context();
// The process's one such context, loaded on first use on a thread of its own
// (parsing the store takes tens of milliseconds, which the caller's executor
// spends on other work) and shared from then on. That thread is joined before
// the call completes, or before its frame goes when the call is dropped with
// its io_context: none outlives the runtime it was started from.
awaitable<Result<std::shared_ptr<ssl::context>>> system_tls_context();

// Dials `target` with `dial` (direct when empty) and, for an https relay,
// runs TLS over the connection, verified against `tls` (the system trust
// store when null) and the relay's host name. Relay links and directory
// requests reach a relay this way.
awaitable<Result<std::unique_ptr<relaylink::LinkStream>>> open_relay_stream(const RelayTarget& target, const RelayDialer& dial,
                                                                 std::shared_ptr<ssl::context> tls);

}  // namespace quorvels::overlay
