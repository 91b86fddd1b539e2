// The byte pump: one TCP connection carried over one overlay stream, both
// directions at once in the calling task. Neither direction copies: TCP reads
// go straight into the stream's send buffer, and TCP writes straight from
// pieces of its receive buffer.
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
// are done; never throws. The first failure (a TCP reset, a stream reset, a
// lost connection) cancels the other direction and is returned; it is passed
// on abortively: the stream is reset and stopped and the TCP socket is
// closed with a reset (it is left closed).
awaitable<Status> pump_both_ways(boost::asio::ip::tcp::socket& tcp, overlay::RecvStream& from_peer,
                                  overlay::SendStream& to_peer);

// Makes every TCP connection being pumped now, or from now on, end with a
// reset when it is closed: a process that stops mid-transfer must not leave
// its readers with what looks like a complete transfer.
void reset_pumped_connections();

}  // namespace quorvels
