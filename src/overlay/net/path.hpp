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

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "overlay/base/strand.hpp"
#include "overlay/net/packet_writer.hpp"
#include "overlay/net/udp_socket.hpp"
#include "platform/error.hpp"
#include "platform/socket_addr.hpp"
#include "platform/timer_clock.hpp"

namespace quorvels::overlay {


// Length of every connection id this endpoint issues.
inline constexpr size_t SCID_LEN = 16;

class PacketReceiver;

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

// Where path discovery sends one peer's packets now; shared by the PeerPaths
// of every connection with that peer. Strand only.
struct PeerRoute {
  // The chosen destination; nothing until discovery has one.
  std::optional<SocketAddr> current;
  // Told the source of the packet that completed a connection's handshake.
  std::function<void(const SocketAddr& from)> on_authenticated;
  // Told by a connection that doubts the path: its packets on this route go
  // unacknowledged (its loss probes back off), or the peer's come through
  // the relay while ours go direct. Discovery checks the path now.
  std::function<void()> on_unanswered;
  // The connections that follow this route; each is told when it moves.
  std::vector<std::weak_ptr<PacketReceiver>> followers;

  // Points the route at `to` and tells every follower that is still there.
  void move_to(const SocketAddr& to);
  void add_follower(std::weak_ptr<PacketReceiver> receiver);
};

// Where one connection's packets go.
class PeerPath {
 public:
  // A dialled peer: try every candidate until one answers; afterwards follow
  // `route` when given.
  static PeerPath dialled(std::vector<SocketAddr> candidates, std::shared_ptr<PeerRoute> route = nullptr);
  // A peer that reached us: answer where it came from.
  static PeerPath answering(const SocketAddr& from);
  // Ways to the peer that answers go to, at most, until one is confirmed.
  static constexpr size_t MAX_ANSWER_PATHS = 4;
  // A packet of a peer that reached us came from `from`: until an address
  // is confirmed, answers go there too when it is a relay path, which the
  // relay vouches for (a direct source could be forged to multiply what we
  // send). True when it was added.
  bool add_answer_path(const SocketAddr& from);

  // The real destinations of the next packet.
  std::span<const SocketAddr> destinations() const;
  // The source of a packet that passed QUIC's authentication; the first such
  // address becomes the peer's one destination.
  void on_authenticated(const SocketAddr& from);
  // The address that answered, once one did.
  std::optional<SocketAddr> confirmed() const { return confirmed_; }
  // From now on (once a handshake packet was authenticated) packets go where
  // `route` says, when it says anything.
  void follow(std::shared_ptr<PeerRoute> route) { route_ = std::move(route); }
  const std::shared_ptr<PeerRoute>& route() const { return route_; }
  // The peer's packets come through the relay path `from` while ours go
  // direct: the peer may have found the direct path dead before we did, so
  // packets go both ways until the route moves or the peer is heard on the
  // direct path again. True when that is new.
  bool also_answer(const SocketAddr& from);
  // A packet came from `from`: on the direct path in use, the peer is back
  // on it, and packets go one way again.
  void heard_from(const SocketAddr& from);
  // The route moved: one way again.
  void moved() { also_.reset(); }

 private:
  std::vector<SocketAddr> candidates_;
  std::optional<SocketAddr> confirmed_;
  std::shared_ptr<PeerRoute> route_;
  std::optional<SocketAddr> also_;
  // Both destinations while also_ is set.
  mutable std::array<SocketAddr, 2> both_{};
};

// True for relay path addresses: made-up IPv6 addresses in 100::/64 (the
// discard-only prefix of RFC 6666) with port 0. No datagram is ever sent to
// one, and datagrams from port 0 are dropped, so they never stand for a real
// source.
bool is_relay_path(const SocketAddr& addr);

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

// A connection id as a map key.
struct CidKey {
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  uint8_t len = 0;
  CidKey() = default;
  CidKey(const uint8_t* data, size_t n);
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
  bool operator==(const CidKey& o) const { return len == o.len && bytes == o.bytes; }
};
struct CidKeyHash {
  size_t operator()(const CidKey& k) const noexcept;
};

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
  // Any thread.
  std::vector<SocketAddr> bound() const;
  // True when a socket of that family exists.
  bool has_family(bool v6) const;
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

  // Records the sockets' addresses for bound(), which any thread may call.
  void note_bound();

  Strand strand_;
  Clock clock_;
  std::vector<std::unique_ptr<UdpSocket>> sockets_;
  mutable std::mutex bound_mu_;
  std::vector<SocketAddr> bound_;  // guarded by bound_mu_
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
  std::vector<std::shared_ptr<PacketReceiver>> writable_waiters_;
  bool closed_ = false;
  std::unique_ptr<uint8_t[]> rx_buf_;
};

}  // namespace quorvels::overlay
