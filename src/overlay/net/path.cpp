#include "overlay/net/path.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "overlay/base/log.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "relayproto/stun.hpp"

namespace quorvels::overlay {

namespace {
// Room for one datagram or GRO batch, and how many one receive call takes.
constexpr size_t RX_BUF_SIZE = 65536;
constexpr size_t RX_BATCH = 8;
// Datagram reads per readiness event before other work gets the strand.
constexpr int READ_BUDGET = 64;
}  // namespace

// The end of the writer chain: the sockets themselves. Holds its path layer
// by a raw pointer, which the layer clears when it closes.
class PathLayer::SocketWriter final : public PacketWriter {
 public:
  explicit SocketWriter(PathLayer* paths) : paths_(paths) {}
  size_t write(UdpSocket* via, const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) override {
    return paths_ != nullptr ? paths_->write_socket(via, to, data, len, segment) : len;
  }
  void close() override { paths_ = nullptr; }

 private:
  PathLayer* paths_;
};

bool is_relay_path(const SocketAddr& addr) {
  if (!addr.v6 || addr.port != 0 || addr.ip[0] != 0x01) return false;
  return std::all_of(addr.ip.begin() + 1, addr.ip.begin() + 8, [](uint8_t b) { return b == 0; });
}

void PeerRoute::move_to(const SocketAddr& to) {
  current = to;
  // A copy: a follower may add or drop followers while it is told.
  auto told = followers;
  std::erase_if(followers, [](const auto& f) { return f.expired(); });
  for (const auto& f : told) {
    if (auto r = f.lock()) r->on_path_moved();
  }
}

void PeerRoute::add_follower(std::weak_ptr<PacketReceiver> receiver) {
  std::erase_if(followers, [](const auto& f) { return f.expired(); });
  followers.push_back(std::move(receiver));
}

PeerPath PeerPath::dialled(std::vector<SocketAddr> candidates, std::shared_ptr<PeerRoute> route) {
  PeerPath p;
  p.candidates_ = std::move(candidates);
  p.route_ = std::move(route);
  return p;
}

PeerPath PeerPath::answering(const SocketAddr& from) {
  PeerPath p;
  p.candidates_ = {from};
  return p;
}

bool PeerPath::add_answer_path(const SocketAddr& from) {
  if (confirmed_ || !is_relay_path(from) || candidates_.size() >= MAX_ANSWER_PATHS) return false;
  if (std::find(candidates_.begin(), candidates_.end(), from) != candidates_.end()) return false;
  candidates_.push_back(from);
  return true;
}

std::span<const SocketAddr> PeerPath::destinations() const {
  if (confirmed_) {
    if (route_ && route_->current) {
      if (also_ && *also_ != *route_->current) {
        both_ = {*route_->current, *also_};
        return both_;
      }
      return {&*route_->current, 1};
    }
    return {&*confirmed_, 1};
  }
  return candidates_;
}

bool PeerPath::also_answer(const SocketAddr& from) {
  if (!confirmed_ || !route_ || !route_->current || is_relay_path(*route_->current) || !is_relay_path(from)) {
    return false;
  }
  if (also_ == from) return false;
  also_ = from;
  return true;
}

void PeerPath::heard_from(const SocketAddr& from) {
  if (also_ && route_ && route_->current && from == *route_->current) also_.reset();
}

void PeerPath::on_authenticated(const SocketAddr& from) {
  // The first answer settles the path. Later changes of address are path
  // discovery's: it can tell a moved peer from a replayed packet.
  if (confirmed_) return;
  confirmed_ = from;
  if (route_ && route_->on_authenticated) route_->on_authenticated(from);
}

CidKey::CidKey(const uint8_t* data, size_t n) {
  len = static_cast<uint8_t>(std::min(n, bytes.size()));
  std::memcpy(bytes.data(), data, len);
}

size_t CidKeyHash::operator()(const CidKey& k) const noexcept {
  // Connection ids are random: their first bytes hash well enough.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < k.len; ++i) h = (h ^ k.bytes[i]) * 1099511628211ull;
  return static_cast<size_t>(h);
}

Result<std::unique_ptr<UdpSocket>> PathLayer::bind_one(const SocketAddr& addr) {
  // A free port is the same for every family when possible.
  Result<std::unique_ptr<UdpSocket>> s = Error("not tried");
  if (addr.port == 0 && !sockets_.empty()) {
    SocketAddr same = addr;
    same.port = sockets_.front()->local_addr().port;
    s = UdpSocket::bind(strand_, same);
  }
  if (!s) s = UdpSocket::bind(strand_, addr);
  return s;
}

Result<std::shared_ptr<PathLayer>> PathLayer::bind(Strand strand, const std::vector<SocketAddr>& binds) {
  std::shared_ptr<PathLayer> self(new PathLayer(strand));
  std::optional<Error> first_error;
  for (SocketAddr addr : binds) {
    auto s = self->bind_one(addr);
    if (!s) {
      logger(LOG_NET)->debug("udp bind failed addr={} error={}", addr.to_string(), s.error().message());
      if (!first_error) first_error = s.error();
      continue;
    }
    self->sockets_.push_back(std::move(*s));
    self->full_.push_back(false);
    self->bind_requests_.push_back(addr);
  }
  self->note_bound();
  if (self->sockets_.empty()) {
    if (first_error) return std::move(*first_error).context("no usable UDP socket");
    return Error("no usable UDP socket");
  }
  self->rx_buf_ = std::make_unique_for_overwrite<uint8_t[]>(RX_BATCH * RX_BUF_SIZE);
  self->socket_writer_ = std::make_shared<SocketWriter>(self.get());
  self->writer_ = self->socket_writer_;
  return self;
}

void PathLayer::start(UnroutedHandler unrouted) {
  unrouted_ = std::move(unrouted);
  for (size_t i = 0; i < sockets_.size(); ++i) arm_read(i);
}

void PathLayer::close() {
  closed_ = true;
  // The socket writer is the end of the chain; closed again if the chain
  // does not reach it.
  writer_->close();
  socket_writer_->close();
  for (auto& s : sockets_) {
    boost::system::error_code ec;
    s->socket().close(ec);
  }
  routes_.clear();
  reset_tokens_.clear();
  burst_.clear();
  writable_waiters_.clear();
  unrouted_ = nullptr;
  relay_carrier_.reset();
  claims_.clear();
  socket_error_handler_ = nullptr;
}

Status PathLayer::rebind(bool keep_ports) {
  if (closed_) return Error("the endpoint is closed");
  ++generation_;
  std::vector<SocketAddr> old;
  for (auto& s : sockets_) old.push_back(s->local_addr());
  // Keeping the ports means letting go of them first; new ones are taken
  // while the old are still held, so they surely differ.
  auto previous = std::move(sockets_);
  sockets_.clear();
  full_.clear();
  if (keep_ports) {
    for (auto& s : previous) {
      boost::system::error_code ec;
      s->socket().close(ec);
    }
    previous.clear();
  }
  std::vector<SocketAddr> requests;
  std::optional<Error> first_error;
  for (size_t i = 0; i < bind_requests_.size(); ++i) {
    Result<std::unique_ptr<UdpSocket>> s = Error("not tried");
    if (keep_ports && i < old.size()) {
      // The old port first: peers and published addresses know it.
      SocketAddr again = bind_requests_[i];
      again.port = old[i].port;
      s = UdpSocket::bind(strand_, again);
    }
    if (!s) s = bind_one(bind_requests_[i]);
    if (!s) {
      logger(LOG_NET)->warn("udp rebind failed addr={} error={}", bind_requests_[i].to_string(),
                              s.error().message());
      if (!first_error) first_error = s.error();
      continue;
    }
    logger(LOG_NET)->debug("udp socket rebound addr={}", (*s)->local_addr().to_string());
    sockets_.push_back(std::move(*s));
    full_.push_back(false);
    requests.push_back(bind_requests_[i]);
  }
  for (auto& s : previous) {
    boost::system::error_code ec;
    s->socket().close(ec);
  }
  previous.clear();
  // A request that failed now is tried again at the next rebind.
  for (const auto& r : bind_requests_) {
    if (std::find(requests.begin(), requests.end(), r) == requests.end()) requests.push_back(r);
  }
  bind_requests_ = std::move(requests);
  note_bound();
  if (unrouted_) {
    for (size_t i = 0; i < sockets_.size(); ++i) arm_read(i);
  }
  // Whoever waited for the old sockets to drain tries the new ones.
  auto waiters = std::move(writable_waiters_);
  writable_waiters_.clear();
  for (auto& w : waiters) {
    asio::post(strand_, [w] { w->on_writable(); });
  }
  if (sockets_.empty()) {
    if (first_error) return std::move(*first_error).context("no usable UDP socket");
    return Error("no usable UDP socket");
  }
  return {};
}


void PathLayer::set_socket_error_handler(std::function<void()> handler) {
  socket_error_handler_ = std::move(handler);
}

bool PathLayer::claim_relayed(const SocketAddr& from, const EndpointId& src, std::span<const uint8_t> packet) {
  return offer(PacketSource{from, src}, packet);
}

void PathLayer::add_claim(PacketClaim claim) { claims_.push_back(std::move(claim)); }

void PathLayer::set_relay_carrier(std::weak_ptr<RelayCarrier> carrier) { relay_carrier_ = std::move(carrier); }

void PathLayer::set_stun_handler(StunHandler handler) {
  add_claim([handler = std::move(handler)](const PacketSource& from, std::span<const uint8_t> packet) {
    if (from.relayed_by || !relayproto::is_stun_message(packet)) return false;
    handler(from.addr, packet);
    return true;
  });
}

void PathLayer::send_relay(const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) {
  if (auto carrier = relay_carrier_.lock()) carrier->send_relayed(to, data, len, segment);
}

void PathLayer::send_datagram(const SocketAddr& to, std::span<const uint8_t> data) {
  if (closed_ || data.empty()) return;
  if (is_relay_path(to)) {
    send_relay(to, data.data(), data.size(), data.size());
    return;
  }
  writer_->write(nullptr, to, data.data(), data.size(), data.size());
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

std::vector<SocketAddr> PathLayer::bound() const {
  std::lock_guard lock(bound_mu_);
  return bound_;
}

void PathLayer::note_bound() {
  std::vector<SocketAddr> now;
  for (const auto& s : sockets_) now.push_back(s->local_addr());
  std::lock_guard lock(bound_mu_);
  bound_ = std::move(now);
}

bool PathLayer::has_family(bool v6) const {
  return std::any_of(sockets_.begin(), sockets_.end(), [&](const auto& s) { return s->v6() == v6; });
}

void PathLayer::disable_gso() {
  for (auto& s : sockets_) s->disable_gso();
}

void PathLayer::add_route(const CidKey& cid, std::weak_ptr<PacketReceiver> receiver) {
  if (closed_) return;
  routes_[cid] = std::move(receiver);
}

void PathLayer::remove_route(const CidKey& cid) { routes_.erase(cid); }

void PathLayer::add_reset_token(const ResetToken& token, std::weak_ptr<PacketReceiver> receiver) {
  if (closed_) return;
  reset_tokens_[token] = std::move(receiver);
}

void PathLayer::remove_reset_token(const ResetToken& token) { reset_tokens_.erase(token); }

UdpSocket* PathLayer::socket_for(const SocketAddr& to) {
  for (auto& s : sockets_) {
    if (s->v6() == to.v6) return s.get();
  }
  return nullptr;
}

size_t PathLayer::send(const PeerPath& path, const uint8_t* data, size_t len, size_t segment) {
  if (closed_) return len;
  auto dests = path.destinations();
  if (dests.size() == 1) {
    if (is_relay_path(dests[0])) {
      send_relay(dests[0], data, len, segment);
      return len;
    }
    return writer_->write(nullptr, dests[0], data, len, segment);
  }
  // Several candidates: a full socket just loses the packets.
  for (const auto& to : dests) {
    if (is_relay_path(to)) {
      send_relay(to, data, len, segment);
    } else {
      writer_->write(nullptr, to, data, len, segment);
    }
  }
  return len;
}

size_t PathLayer::write_socket(UdpSocket* via, const SocketAddr& to, const uint8_t* data, size_t len,
                               size_t segment) {
  UdpSocket* s = via != nullptr ? via : socket_for(to);
  if (s == nullptr) return len;
  size_t n = s->send(to, data, len, segment);
  if (n < len) {
    for (size_t i = 0; i < sockets_.size(); ++i) {
      if (sockets_[i].get() == s) full_[i] = true;
    }
  }
  return n;
}

void PathLayer::send_to(UdpSocket* socket, const SocketAddr& to, const uint8_t* data, size_t len) {
  if (closed_) return;
  if (is_relay_path(to)) {
    send_relay(to, data, len, len);
    return;
  }
  // No socket: the datagram came in through the writer, which knows the way
  // back.
  writer_->write(socket, to, data, len, len);
}

void PathLayer::wait_writable(std::shared_ptr<PacketReceiver> receiver) {
  if (closed_) return;
  writable_waiters_.push_back(std::move(receiver));
  for (size_t i = 0; i < sockets_.size(); ++i) {
    if (!full_[i]) continue;
    full_[i] = false;
    sockets_[i]->socket().async_wait(
        asio::socket_base::wait_write,
        asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
          auto self = weak.lock();
          if (!self || ec || self->closed_) return;
          auto waiters = std::move(self->writable_waiters_);
          self->writable_waiters_.clear();
          for (auto& w : waiters) w->on_writable();
        }));
  }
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
