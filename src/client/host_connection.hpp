// The client's one overlay connection to its host, dialled on first use,
// reused for every stream and replaced when it has gone stale.
#pragma once

#include <memory>
#include <optional>

#include "identity/endpoint_id.hpp"
#include "overlay/connection.hpp"
#include "overlay/endpoint.hpp"
#include "platform/async_sync.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace quorvels {

class HostConnection {
 public:
  // No network work; the first open_bi dials. Of `remote`, which comes from
  // a pairing code, only what dial_addr_from_code keeps is ever dialled.
  HostConnection(asio::any_io_executor ex, std::shared_ptr<overlay::Endpoint> endpoint, EndpointAddr remote);

  // A new bidirectional stream to the host. Calls are served one at a time,
  // in arrival order; the lock is held across the dial and the stream opening.
  // At most two attempts: "failed to connect to remote machine" when a dial
  // fails, "failed to open remote stream" when both stream openings fail.
  awaitable<Result<overlay::BiStream>> open_bi();
  // The endpoint's clock, for the time limits of the streams' handshake.
  const Clock& clock() const { return endpoint_->clock(); }

 private:
  std::shared_ptr<overlay::Endpoint> endpoint_;
  const EndpointAddr remote_;
  AsyncMutex<std::shared_ptr<overlay::Connection>> connection_;
};

}  // namespace quorvels
