/*
 * Binds and rebinds the sockets, keeps the routing tables, and moves outgoing bytes. The send
 * methods split by destination: relay path addresses go to the carrier, everything else to
 * writer_, whose chain ends in SocketWriter and so in write_socket. A short write there marks the
 * socket in full_; wait_writable turns that mark into a single wait and calls on_writable when the
 * socket drains. sockets_ and full_ are parallel, so they must change together. bind comes first,
 * then start; after close the sending and registering methods do nothing.
 */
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

namespace quorvels::overlay {

// The end of the writer chain: the sockets themselves. Holds its path layer
// by a raw pointer, which the layer clears when it closes.
class PathLayer::SocketWriter final : public PacketWriter {
 public:
  explicit SocketWriter(PathLayer* paths) : paths_(paths) {}
  size_t write(UdpSocket* via, const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) override {
    // Once cleared, it reports the whole length as taken, so a late caller drops its packets
    // instead of waiting for room.
    return paths_ != nullptr ? paths_->write_socket(via, to, data, len, segment) : len;
  }
  void close() override { paths_ = nullptr; }

 private:
  PathLayer* paths_;
};

Result<std::unique_ptr<UdpSocket>> PathLayer::bind_one(const SocketAddr& addr) {
  // A free port is the same for every family when possible.
  Result<std::unique_ptr<UdpSocket>> s = Error("not tried");
  if (addr.port == 0 && !sockets_.empty()) {
    SocketAddr same = addr;
    // If the first socket got port 50000, a second request for port 0 tries 50000 too.
    same.port = sockets_.front()->local_addr().port;
    s = UdpSocket::bind(strand_, same);
  }
  // Reached when the address names a port, when this is the first socket, or when the shared port
  // could not be bound.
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
    // Stored as asked, port 0 included, so that rebind can request a new port. An address that
    // failed above is not stored, and rebind does not try it.
    self->bind_requests_.push_back(addr);
  }
  self->note_bound();
  if (self->sockets_.empty()) {
    if (first_error) return std::move(*first_error).context("no usable UDP socket");
    return Error("no usable UDP socket");
  }
  // One buffer of 8 * 65536 = 524288 bytes for the whole layer, left uninitialised.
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
  // Set before the teardown, because sends, route changes and a pending write wait test it to
  // decide whether to go on.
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
    // Request i belongs to old socket i, thanks to the reordering further down. Requests past
    // old.size() had no socket last time and so have no port to keep.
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
  // Empty by now when keep_ports is set; otherwise this is where the old sockets are let go.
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
  // Set only between start and close, so a rebind before start does not begin receiving early.
  if (unrouted_) {
    for (size_t i = 0; i < sockets_.size(); ++i) arm_read(i);
  }
  // Whoever waited for the old sockets to drain tries the new ones.
  auto waiters = std::move(writable_waiters_);
  writable_waiters_.clear();
  for (auto& w : waiters) {
    // Posted rather than called, so that no receiver sends from inside the rebind; the weak
    // pointer lets one that ends before its turn be skipped.
    asio::post(strand_, [w] {
      if (auto r = w.lock()) r->on_writable();
    });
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

void PathLayer::set_relay_carrier(std::weak_ptr<RelayCarrier> carrier) { relay_carrier_ = std::move(carrier); }

void PathLayer::send_relay(const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) {
  // With no carrier, or one that is gone, the packets are dropped silently.
  if (auto carrier = relay_carrier_.lock()) carrier->send_relayed(to, data, len, segment);
}

void PathLayer::send_datagram(const SocketAddr& to, std::span<const uint8_t> data) {
  if (closed_ || data.empty()) return;
  if (is_relay_path(to)) {
    send_relay(to, data.data(), data.size(), data.size());
    return;
  }
  // Passing the size as both length and segment makes it one datagram; the null socket leaves the
  // choice to the family of the address.
  writer_->write(nullptr, to, data.data(), data.size(), data.size());
}

std::vector<SocketAddr> PathLayer::bound() const {
  return bound_;
}

void PathLayer::note_bound() {
  std::vector<SocketAddr> now;
  for (const auto& s : sockets_) now.push_back(s->local_addr());
  bound_ = std::move(now);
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
  // Claiming everything keeps the caller from waiting for room, since wait_writable ignores calls
  // after close.
  if (closed_) return len;
  auto dests = path.destinations();
  // Only a single direct destination can report a short count. The carrier drops what it cannot
  // send, so a relay counts as having taken everything.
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
  // No socket of this family: waiting would not help, so the bytes count as taken and are lost.
  if (s == nullptr) return len;
  size_t n = s->send(to, data, len, segment);
  // For example, 2400 of 3600 bytes taken at a segment of 1200 means the third packet did not fit.
  // The mark only records this; the wait starts when the caller asks for it in wait_writable.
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
  // One entry per connection, held weakly: one that finishes meanwhile is
  // neither kept alive nor woken.
  const bool listed = std::any_of(writable_waiters_.begin(), writable_waiters_.end(),
                                  [&](const auto& w) { return w.lock() == receiver; });
  if (!listed) writable_waiters_.push_back(receiver);
  for (size_t i = 0; i < sockets_.size(); ++i) {
    if (!full_[i]) continue;
    // Cleared as the wait is armed, so later callers join the list without arming a second wait on
    // this socket. A send that finds it full again sets the mark anew.
    full_[i] = false;
    sockets_[i]->socket().async_wait(
        asio::socket_base::wait_write,
        asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
          auto self = weak.lock();
          // Closing a socket ends its wait with an error. Nothing is lost in a rebind, which wakes
          // the waiters itself.
          if (!self || ec || self->closed_) return;
          // Taken out first, because on_writable may send, find a socket full and call
          // wait_writable again, which would change the list during the loop. The first socket to
          // drain wakes every waiter, including those held up by another socket; they simply queue
          // again.
          auto waiters = std::move(self->writable_waiters_);
          self->writable_waiters_.clear();
          for (auto& w : waiters) {
            if (auto r = w.lock()) r->on_writable();
          }
        }));
  }
}

}  // namespace quorvels::overlay
