// The path layer's receiving half: the sockets' read loop, datagrams handed
// in by the writer chain or a relay, the claims of what is not QUIC's, and
// the routing of QUIC packets to their connections by connection id.
#include "overlay/net/path.hpp"

#include <boost/asio/bind_executor.hpp>

#include <algorithm>
#include <array>

#include "overlay/base/log.hpp"
#include "platform/log.hpp"
#include "relayproto/stun.hpp"

namespace quorvels::overlay {

void PathLayer::add_claim(PacketClaim claim) { claims_.push_back(std::move(claim)); }

bool PathLayer::claim_relayed(const SocketAddr& from, const EndpointId& src, std::span<const uint8_t> packet) {
  return offer(PacketSource{from, src}, packet);
}

void PathLayer::set_stun_handler(StunHandler handler) {
  add_claim([handler = std::move(handler)](const PacketSource& from, std::span<const uint8_t> packet) {
    if (from.relayed_by || !relayproto::is_stun_message(packet)) return false;
    handler(from.addr, packet);
    return true;
  });
}

void PathLayer::deliver_relayed(const SocketAddr& from, std::span<uint8_t> packet) {
  if (closed_) return;
  // Answers to a relay path address go back through the relay, so relayed
  // packets need no UDP socket: they go on while none is bound.
  dispatch(nullptr, from, packet, clock_.now_ns());
}

void PathLayer::end_relayed_burst() { end_burst(); }

void PathLayer::end_burst() {
  auto burst = std::move(burst_);
  burst_.clear();
  for (auto& r : burst) r->on_receive_burst_end();
}

void PathLayer::set_writer(std::shared_ptr<PacketWriter> writer) {
  writer_ = std::move(writer);
  writer_->attach([weak = weak_from_this()](const SocketAddr& from, std::span<uint8_t> data, size_t segment) {
    if (auto self = weak.lock()) self->deliver(from, data, segment);
  });
}

void PathLayer::deliver(const SocketAddr& from, std::span<uint8_t> data, size_t segment) {
  // Port 0 is never a real source; it would pose as a relay path address.
  if (closed_ || from.port == 0) return;
  take(nullptr, from, data, segment);
  end_burst();
}

bool PathLayer::offer(const PacketSource& from, std::span<const uint8_t> packet) {
  // A packet with the long header form bit set (RFC 9000, 17.2) is QUIC's.
  // Short headers cannot be told apart by the fixed bit, which a peer may
  // clear when we allow it (RFC 9287): the claims look at their own formats.
  if (packet.empty() || (packet[0] & 0x80) != 0) return false;
  for (size_t i = 0; i < claims_.size() && !closed_; ++i) {
    if (claims_[i](from, packet)) return true;
  }
  return false;
}

void PathLayer::arm_read(size_t index) {
  if (closed_) return;
  sockets_[index]->socket().async_wait(
      asio::socket_base::wait_read,
      asio::bind_executor(strand_, [weak = weak_from_this(), index, gen = generation_](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || self->closed_ || gen != self->generation_) return;
        if (ec) {
          logger(LOG_NET)->warn("udp receive failed addr={} error={}",
                                  self->sockets_[index]->local_addr().to_string(), ec.message());
          // The owner rebinds; until then this socket is not read.
          if (self->socket_error_handler_) self->socket_error_handler_();
          return;
        }
        self->on_readable(index);
      }));
}

void PathLayer::on_readable(size_t index) {
  UdpSocket& sock = *sockets_[index];
  const uint64_t gen = generation_;
  std::array<UdpSocket::Received, RX_BATCH> got;
  for (int taken = 0; taken < READ_BUDGET && !closed_ && gen == generation_;) {
    const size_t n = sock.receive_many(rx_buf_.get(), RX_BUF_SIZE, got);
    for (size_t i = 0; i < n && !closed_ && gen == generation_; ++i, ++taken) {
      const UdpSocket::Received& r = got[i];
      // Port 0 is never a real source; it would pose as a relay path address.
      if (r.from.port == 0 || !writer_->admit(r.from)) continue;
      take(&sock, r.from, std::span<uint8_t>(rx_buf_.get() + i * RX_BUF_SIZE, r.len), r.segment);
    }
    // Fewer than asked for: the socket was empty, and no read is spent to
    // learn it again. The wait re-arms the socket in epoll, which reports
    // it at once if a datagram came meanwhile.
    if (n < got.size()) break;
  }
  // Each connection sends (acknowledgements, more data) once per burst.
  end_burst();
  // A rebind during the burst armed the new sockets already.
  if (gen == generation_) arm_read(index);
}

void PathLayer::take(UdpSocket* socket, const SocketAddr& from, std::span<uint8_t> data, size_t segment) {
  // Taken per datagram: a connection created by an earlier datagram of
  // this burst must never see time go backwards.
  const uint64_t now = clock_.now_ns();
  size_t seg = segment == 0 ? data.size() : segment;
  for (size_t off = 0; off < data.size() && !closed_; off += seg) {
    std::span<uint8_t> packet = data.subspan(off, std::min(seg, data.size() - off));
    if (!offer(PacketSource{from, std::nullopt}, packet)) dispatch(socket, from, packet, now);
  }
}

void PathLayer::dispatch(UdpSocket* socket, const SocketAddr& from, std::span<uint8_t> packet, uint64_t now) {
  if (packet.empty()) return;
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), SCID_LEN);
  std::shared_ptr<PacketReceiver> receiver;
  if (rv == 0) {
    auto it = routes_.find(CidKey(vc.dcid, vc.dcidlen));
    if (it != routes_.end()) {
      receiver = it->second.lock();  // held: it may end while it runs
    } else if (vc.version == 0 && packet.size() >= NGTCP2_STATELESS_RESET_TOKENLEN + 5 && !reset_tokens_.empty()) {
      ResetToken token;
      std::memcpy(token.data(), packet.data() + packet.size() - token.size(), token.size());
      auto t = reset_tokens_.find(token);
      if (t != reset_tokens_.end()) receiver = t->second.lock();
    }
  }
  if (!receiver) {
    if (unrouted_) unrouted_(socket, from, packet, vc, rv);
    return;
  }
  if (std::find(burst_.begin(), burst_.end(), receiver) == burst_.end()) burst_.push_back(receiver);
  receiver->on_packet(from, packet, now);
}

}  // namespace quorvels::overlay
