// What the path layer and the layers above it hand each other: a
// connection's receiving end, the relay's carrier, and the claims of
// datagrams that are not QUIC's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "identity/endpoint_id.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels::overlay {

// Length of every connection id this endpoint issues.
inline constexpr size_t SCID_LEN = 16;

// Where a datagram that is not QUIC's came from: a socket (relayed_by
// empty), or a relay, which vouches that `relayed_by` sent it; `addr` is then
// its relay path address.
struct PacketSource {
  SocketAddr addr;
  std::optional<EndpointId> relayed_by;
};
// Takes a datagram that is not QUIC's when it is of its own format; see
// PathLayer::add_claim.
using PacketClaim = std::function<bool(const PacketSource& from, std::span<const uint8_t> packet)>;

// Carries packets to relay path addresses (implemented by RelayPaths).
class RelayCarrier {
 public:
  virtual ~RelayCarrier() = default;
  // Sends `len` bytes as packets of `segment` bytes (the last may be
  // shorter) to the peer behind `to`. What cannot be sent now is dropped;
  // QUIC treats it as lost.
  virtual void send_relayed(const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) = 0;
};

// What the path layer delivers datagrams to: one QUIC connection.
class PacketReceiver {
 public:
  virtual ~PacketReceiver() = default;
  // One datagram addressed to this connection, with its real source.
  virtual void on_packet(const SocketAddr& from, std::span<uint8_t> packet, uint64_t now) = 0;
  // The current burst of received datagrams ended: a good moment to send.
  virtual void on_receive_burst_end() = 0;
  // A socket that was full earlier can take packets again.
  virtual void on_writable() = 0;
  // The route this connection follows now points somewhere else.
  virtual void on_path_moved() {}
};

}  // namespace quorvels::overlay
