// The path layer: UDP sockets shared by every connection of an endpoint, and
// the choice of where each connection's packets really go.
//
// A QUIC connection sees one stable, made-up path for its whole life. Its
// packets leave through PathLayer::send with a PeerPath, which names the real
// destination: while a dial has heard nothing yet, every candidate address of
// the peer; once an authenticated packet arrived, the address it came from.
// Incoming datagrams are routed to connections by destination connection id,
// whatever address they came from. A peer reached through a relay has a
// made-up relay path address (see relay_paths.hpp): packets to it go to the
// RelayCarrier, and packets that came through a relay are routed here under
// it. QUIC never notices which path carried a packet.
//
// Once a connection's peer is known, its PeerPath follows the peer's
// PeerRoute: path discovery (disco.hpp) points that at the best direct
// address that keeps answering pings, or at the relay path, and every
// connection with the peer moves with it.
//
// Datagrams without QUIC's long header go to the claims that the layers above
// added (path discovery, the STUN client) first: each knows its own format,
// and what none takes goes to QUIC. Nothing here knows those formats.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "overlay/base/strand.hpp"
#include "overlay/net/cid_key.hpp"
#include "overlay/net/packet_port.hpp"
#include "overlay/net/peer_path.hpp"
#include "overlay/net/packet_writer.hpp"
#include "overlay/net/udp_socket.hpp"
#include "platform/error.hpp"
#include "platform/socket_addr.hpp"
#include "platform/timer_clock.hpp"

namespace quorvels::overlay {

class PathLayer : public std::enable_shared_from_this<PathLayer> {
 public:
  // A datagram for no known connection: the endpoint decides (a new
  // connection, version negotiation, a stateless reset, or nothing).
  // `decode_rv` is ngtcp2_pkt_decode_version_cid's answer for it.
  using UnroutedHandler = std::function<void(UdpSocket* socket, const SocketAddr& from, std::span<uint8_t> packet,
                                             const ngtcp2_version_cid& vc, int decode_rv)>;

  // Binds one socket per address in `binds` (at least one must succeed).
  static Result<std::shared_ptr<PathLayer>> bind(Strand strand, const std::vector<SocketAddr>& binds);

  // Received packets are stamped with the time on `clock` (the steady clock
  // unless set); set before start.
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  // Starts the receive loops; call on the strand.
  void start(UnroutedHandler unrouted);
  // Closes the sockets; pending receives end.
  void close();

  // The bound socket addresses (wildcard or specific, with their ports).
  std::vector<SocketAddr> bound() const;
  // True when a socket of that family exists.
  bool has_family(bool v6) const {
    return std::any_of(sockets_.begin(), sockets_.end(), [&](const auto& s) { return s->v6() == v6; });
  }
  // Packets per GSO call, at most.
  size_t max_burst_packets() const { return 64; }

  // Routing table; strand only. The table does not own its receivers: a
  // receiver removes its routes when it ends, and a packet for one already
  // gone counts as for no known connection.
  void add_route(const CidKey& cid, std::weak_ptr<PacketReceiver> receiver);
  void remove_route(const CidKey& cid);
  // A stateless reset carries a random connection id and ends with the
  // token the peer gave for the id we use: such packets are routed by token.
  using ResetToken = std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;
  void add_reset_token(const ResetToken& token, std::weak_ptr<PacketReceiver> receiver);
  void remove_reset_token(const ResetToken& token);

  // Sends a burst of equal-sized packets (the last may be shorter) to each
  // destination of `path`. Returns the bytes taken, whole packets; fewer than
  // `len` means a socket was full and the caller should wait_writable. While
  // a path has several destinations, a full socket just loses the packets.
  size_t send(const PeerPath& path, const uint8_t* data, size_t len, size_t segment);
  // Sends one datagram to one address (answers to strangers).
  void send_to(UdpSocket* socket, const SocketAddr& to, const uint8_t* data, size_t len);
  // Calls receiver->on_writable once the sockets can take more.
  void wait_writable(std::shared_ptr<PacketReceiver> receiver);
  // Test hook: turn GSO off on every socket.
  void disable_gso();

  // Packets to relay path addresses go to `carrier` from now on; without one
  // they are dropped. The path layer does not own it.
  void set_relay_carrier(std::weak_ptr<RelayCarrier> carrier);
  // Routes a packet that came through a relay, under its relay path address,
  // like a datagram from a socket. Call end_relayed_burst after each batch.
  void deliver_relayed(const SocketAddr& from, std::span<uint8_t> packet);
  // The batch of relayed packets ended: the connections that got some send.
  void end_relayed_burst();
  // Datagrams that may not be QUIC's are offered to the claims, in the order
  // they were added, until one returns true: it took the packet and handled
  // it (strand, within the call). QUIC gets the rest.
  void add_claim(PacketClaim claim);
  // STUN messages that arrive on the sockets go to `handler` (strand): a
  // claim of what relayproto::is_stun_message recognises.
  using StunHandler = std::function<void(const SocketAddr& from, std::span<const uint8_t> message)>;
  void set_stun_handler(StunHandler handler);
  // Sends one datagram from the socket of `to`'s family (STUN requests), or
  // through the relay for a relay path address.
  void send_datagram(const SocketAddr& to, std::span<const uint8_t> data);
  // Offers a packet that came through a relay from `src` (under its relay
  // path address `from`) to the claims; true when one took it.
  bool claim_relayed(const SocketAddr& from, const EndpointId& src, std::span<const uint8_t> packet);
  // Called (strand) when a socket failed to receive: the caller rebinds.
  void set_socket_error_handler(std::function<void()> handler);
  // Replaces every socket with a fresh one bound to the same address (the
  // same port when it is still free, else a new one). Connections go on:
  // they are routed by connection id. `keep_ports` false takes new ports
  // (as a NAT that moved us would). Fails when no socket could be bound; the
  // old sockets are gone either way.
  Status rebind(bool keep_ports = true);
  // The writer that sends straight from the sockets.
  std::shared_ptr<PacketWriter> socket_writer() const { return socket_writer_; }
  // Datagrams leave through `writer` from now on (usually a decorator
  // around socket_writer()); it is given the way in for datagrams that
  // reach the endpoint through it (PacketWriter::attach).
  void set_writer(std::shared_ptr<PacketWriter> writer);

 private:
  class SocketWriter;
  PathLayer(Strand strand) : strand_(std::move(strand)) {}
  UdpSocket* socket_for(const SocketAddr& to);
  // Sends from `via` (or the socket of `to`'s family) and notes a full socket
  // for wait_writable. What the socket writer does.
  size_t write_socket(UdpSocket* via, const SocketAddr& to, const uint8_t* data, size_t len, size_t segment);
  void arm_read(size_t index);
  void on_readable(size_t index);
  // Takes datagrams of `segment` bytes from `from` (read from `socket`, or
  // handed in by the writer when null): the claims', or QUIC's.
  void take(UdpSocket* socket, const SocketAddr& from, std::span<uint8_t> data, size_t segment);
  // Datagrams the writer received elsewhere, as one burst of their own.
  void deliver(const SocketAddr& from, std::span<uint8_t> data, size_t segment);
  // The connections that got packets in this burst send.
  void end_burst();
  void dispatch(UdpSocket* socket, const SocketAddr& from, std::span<uint8_t> packet, uint64_t now);
  // Sends to a relay path address through the carrier, if any.
  void send_relay(const SocketAddr& to, const uint8_t* data, size_t len, size_t segment);
  // True when a claim took `packet`.
  bool offer(const PacketSource& from, std::span<const uint8_t> packet);
  // Binds one socket for `addr`, the first socket's port when `addr` asks
  // for any port and other sockets exist.
  Result<std::unique_ptr<UdpSocket>> bind_one(const SocketAddr& addr);

  // Records the sockets' addresses for bound().
  void note_bound();

  // Room for one datagram or GRO batch, and how many one receive call takes.
  static constexpr size_t RX_BUF_SIZE = 65536;
  static constexpr size_t RX_BATCH = 8;
  // Datagram reads per readiness event before other work gets the strand.
  static constexpr int READ_BUDGET = 64;

  Strand strand_;
  Clock clock_;
  std::vector<std::unique_ptr<UdpSocket>> sockets_;
  std::vector<SocketAddr> bound_;
  std::vector<bool> full_;  // per socket: a send found it full
  std::unordered_map<CidKey, std::weak_ptr<PacketReceiver>, CidKeyHash> routes_;
  std::map<ResetToken, std::weak_ptr<PacketReceiver>> reset_tokens_;
  UnroutedHandler unrouted_;
  std::weak_ptr<RelayCarrier> relay_carrier_;
  std::vector<PacketClaim> claims_;
  std::function<void()> socket_error_handler_;
  // What each socket was asked to bind, for rebinding.
  std::vector<SocketAddr> bind_requests_;
  // Bumped by every rebind: handlers of earlier sockets' waits do nothing.
  uint64_t generation_ = 0;
  // Every datagram to a real address leaves through writer_; socket_writer_
  // is the end of that chain.
  std::shared_ptr<PacketWriter> socket_writer_;
  std::shared_ptr<PacketWriter> writer_;
  // Receivers that got packets in the current burst.
  std::vector<std::shared_ptr<PacketReceiver>> burst_;
  std::vector<std::weak_ptr<PacketReceiver>> writable_waiters_;
  bool closed_ = false;
  std::unique_ptr<uint8_t[]> rx_buf_;
};

}  // namespace quorvels::overlay
