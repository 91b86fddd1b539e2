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

// Most overlay connections served at once by default; more are refused.
inline constexpr std::size_t MAX_CONNECTIONS = 16;
// Streams forwarded at once, host-wide, by default; more wait (back-pressure).
inline constexpr std::size_t MAX_STREAMS = 128;
// Of those, what the streams of endpoints that are not paired (yet) may hold
// at once: a stranger admitted while an invite is pending can stall a few
// streams, never the permits that paired clients need.
inline constexpr std::size_t MAX_UNPAIRED_STREAMS = 4;
// The most an operator may raise either limit to.
inline constexpr std::size_t MAX_LIMIT = 65536;

// The host's two limits: QUORVELS_MAX_CONNECTIONS and QUORVELS_MAX_STREAMS
// raise (or lower) them from the defaults.
struct HostLimits {
  std::size_t connections = MAX_CONNECTIONS;
  std::size_t streams = MAX_STREAMS;
};

// The limits the environment asks for: each variable, when set and not
// empty, a whole number from 1 to MAX_LIMIT (else an error naming it).
Result<HostLimits> host_limits_from_env();

class LiveConnections;

struct HostProtocol {
  SharedAccess access;
  SocketAddr target;
  std::shared_ptr<Semaphore> connections;
  std::shared_ptr<Semaphore> streams;
  std::shared_ptr<Semaphore> unpaired_streams;
  // The connections being served, by endpoint: a new connection from an
  // endpoint replaces its older ones (a client that restarted, or crashed
  // and came back, leaves them behind until their idle time-out).
  std::shared_ptr<LiveConnections> live;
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
HostProtocol make_host_protocol(asio::any_io_executor ex, SharedAccess access, SocketAddr target, Clock clock = {},
                                HostLimits limits = {});

}  // namespace quorvels
