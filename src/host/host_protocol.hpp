// The host's handler for incoming overlay connections: admission under the
// connection limit and the access check, one task per stream, the host side
// of the stream handshake, and the byte pump to the App Server.
#pragma once

#include <memory>
#include <string>

#include "pairing/host_access.hpp"
#include "platform/async_sync.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_addr.hpp"
#include "platform/timer_clock.hpp"

namespace quorvels {

namespace overlay {
class Connection;
}

using SharedAccess = std::shared_ptr<AsyncMutex<HostAccess>>;

// Most overlay connections served at once; more are refused.
inline constexpr std::size_t MAX_CONNECTIONS = 16;
// Streams forwarded at once, host-wide; more wait (back-pressure).
inline constexpr std::size_t MAX_STREAMS = 128;

struct HostProtocol {
  SharedAccess access;
  SocketAddr target;
  std::shared_ptr<Semaphore> connections;
  std::shared_ptr<Semaphore> streams;
  // The stream handshake's and the App Server connection's time limits run
  // on this clock: the steady clock, unless a test steps the time itself.
  Clock clock;

  // Admits or refuses one established connection, then serves its streams
  // until it ends. Refusals and failures are handled here; never fails. The
  // returned task holds its own copy of this protocol: it may outlive the
  // object it was started from.
  awaitable<void> accept(std::shared_ptr<overlay::Connection> connection) const;
};

// Builds the handler with fresh limits, timed on `clock`.
HostProtocol make_host_protocol(asio::any_io_executor ex, SharedAccess access, SocketAddr target, Clock clock = {});

}  // namespace quorvels
