// The byte pump: one TCP connection carried over one overlay stream, both
// directions at once in the calling task, each through its own PumpBuffer.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace quorvels {

namespace overlay {
class SendStream;
class RecvStream;
}  // namespace overlay

// Overlay to TCP until the peer finishes, then a TCP half-close; TCP to
// overlay until the TCP peer ends its side, then finish. Completes when both
// are done; the first failure abandons the other direction and is returned.
awaitable<Status> pump_both_ways(boost::asio::ip::tcp::socket& tcp, overlay::RecvStream& from_peer,
                                  overlay::SendStream& to_peer);

}  // namespace quorvels
