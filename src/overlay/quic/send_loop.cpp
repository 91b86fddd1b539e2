// A connection's sending: what ngtcp2 has to send, in GSO bursts through the
// path layer, paced, with the server's first flight kept for a way to the
// peer that shows up later, and the route it follows.
#include "overlay/quic/connection_core.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "overlay/base/log.hpp"
#include "platform/log.hpp"

namespace quorvels::overlay {

namespace {

// One GSO call carries at most this many bytes.
constexpr size_t MAX_GSO_BYTES = 65000;
// What a server keeps of its first flight, at most, for a way to the peer
// that shows up later. That flight is one or a few datagrams (one of up to
// LOCAL_MAX_UDP_PAYLOAD bytes on this machine); the bound holds the memory
// of many half-open handshakes down.
constexpr size_t MAX_HANDSHAKE_FLIGHT = 64 * 1024;
// Bursts per flush before the strand is handed to other work.
constexpr int MAX_BURSTS_PER_FLUSH = 8;
// How early the pacer lets a packet go before the time it set for it: ngtcp2
// allows any packet whose time is at most this far ahead.
constexpr uint64_t PACING_SLACK_NS = 1'000'000;

}  // namespace

// --- Sending. ---

void ConnectionCore::schedule_flush() {
  if (flush_scheduled_ || state_ == State::finished) return;
  flush_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

void ConnectionCore::schedule_flush_behind_callers() {
  if (flush_scheduled_ || state_ == State::finished) return;
  flush_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    asio::post(self->strand_, [self] {
      self->flush_scheduled_ = false;
      self->flush();
    });
  });
}

bool ConnectionCore::send_burst(const uint8_t* data, size_t len, size_t segment) {
  if (server_ && !handshake_flight_kept_ && handshake_flight_bytes_ + len <= MAX_HANDSHAKE_FLIGHT) {
    handshake_flight_.push_back({std::vector<uint8_t>(data, data + len), segment});
    handshake_flight_bytes_ += len;
  }
  if (!tx_pending_.empty()) {
    tx_pending_.push_back({std::vector<uint8_t>(data, data + len), segment});
    return false;
  }
  size_t n = paths().send(path_, data, len, segment);
  if (n == len) return true;
  tx_pending_.push_back({std::vector<uint8_t>(data + n, data + len), segment});
  paths().wait_writable(shared_from_this());
  return false;
}

void ConnectionCore::follow(std::shared_ptr<PeerRoute> route) {
  if (route) route->add_follower(weak_from_this());
  path_.follow(std::move(route));
}

void ConnectionCore::resend_handshake_flight(const SocketAddr& to) {
  // Copies of packets already sent: whatever arrives twice, the peer drops.
  const PeerPath only = PeerPath::answering(to);
  for (const auto& b : handshake_flight_) paths().send(only, b.data.data(), b.data.size(), b.segment);
}

void ConnectionCore::on_path_moved() {
  path_.moved();
  if (state_ != State::established || last_probe_.empty() || probes_sent() == 0) return;
  // A copy of a packet already sent: if it did arrive, the peer drops it.
  log_->trace("path moved while probing, sending the last probe again conn={} bytes={}", label_, last_probe_.size());
  send_burst(last_probe_.data(), last_probe_.size(), last_probe_.size());
}

void ConnectionCore::on_writable() {
  while (!tx_pending_.empty()) {
    auto& b = tx_pending_.front();
    size_t n = paths().send(path_, b.data.data(), b.data.size(), b.segment);
    if (n < b.data.size()) {
      b.data.erase(b.data.begin(), b.data.begin() + static_cast<ptrdiff_t>(n));
      paths().wait_writable(shared_from_this());
      return;
    }
    tx_pending_.pop_front();
  }
  flush();
}

void ConnectionCore::flush(bool after_expiry) {
  if (state_ != State::handshaking && state_ != State::established) return;
  if (!tx_pending_.empty()) return;  // on_writable resumes
  const uint64_t now = clock_.now_ns();
  const size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const size_t max_packets = std::max<size_t>(
      1, std::min({ngtcp2_conn_get_send_quantum(conn_) / max_payload, MAX_GSO_BYTES / max_payload,
                   paths().max_burst_packets()}));
  if (tx_buf_size_ < max_packets * max_payload) {
    tx_buf_size_ = std::max(max_packets * max_payload, MAX_GSO_BYTES);
    tx_buf_ = std::make_unique_for_overwrite<uint8_t[]>(tx_buf_size_);
  }
  uint8_t* buf = tx_buf_.get();
  size_t used = 0, packets = 0, segment = 0;
  int bursts = 0;
  bool drained = false;  // everything that may go now has gone
  ngtcp2_pkt_info pi{};

  auto drop_front = [this] {
    send_queue_.front()->queued = false;
    send_queue_.pop_front();
  };

  for (;;) {
    // The next stream with something to send, round robin.
    StreamState* s = nullptr;
    std::array<std::span<const uint8_t>, 16> pieces;
    std::array<ngtcp2_vec, 16> vec;
    size_t nvec = 0;
    uint64_t given = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    while (!send_queue_.empty()) {
      StreamState& f = *send_queue_.front();
      if (f.wants_send() && !f.flow_blocked && f.open_in_quic) {
        // Without connection credit only a bare FIN can go.
        if (f.unsent() > 0 && ngtcp2_conn_get_max_data_left(conn_) == 0) break;
        s = &f;
        sid = s->id;
        // The pieces stay valid while ngtcp2 reads them: appends never move
        // stored bytes, and only acknowledgements consume them.
        nvec = s->send.pieces(static_cast<size_t>(s->sent - s->send.head()), pieces);
        for (size_t i = 0; i < nvec; ++i) {
          vec[i] = ngtcp2_vec{const_cast<uint8_t*>(pieces[i].data()), pieces[i].size()};
          given += pieces[i].size();
        }
        if (s->fin_wanted && given == s->unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        break;
      }
      f.queued = false;
      send_queue_.pop_front();
    }

    ngtcp2_ssize data_len = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf + used, max_payload, &data_len, flags, sid,
                                               vec.data(), nvec, now);
    if (s && data_len >= 0) {
      s->sent += static_cast<uint64_t>(data_len);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(data_len) == given) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->flow_blocked = true;
        drop_front();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        on_stopped_by_peer(*s, std::nullopt);
        drop_front();
        continue;
      }
      fail(static_cast<int>(n));
      return;
    }
    if (n == 0) {
      drained = used == 0 || send_burst(buf, used, segment);
      break;
    }
    // Round robin: a stream that still has data goes behind the others.
    if (s && data_len > 0 && send_queue_.size() > 1 && s->wants_send()) {
      send_queue_.push_back(send_queue_.front());
      send_queue_.pop_front();
    }
    size_t size = static_cast<size_t>(n);
    confirmation_owed_ = false;
    if (probing_) last_probe_.assign(buf + used, buf + used + size);
    if (packets > 0 && (size > segment || (segment > path_max && size != segment))) {
      // This packet cannot join the burst: send the burst, keep the packet.
      bool ok = send_burst(buf, used, segment);
      std::memmove(buf, buf + used, size);
      used = 0;
      packets = 0;
      if (!ok) {
        send_burst(buf, size, size);
        break;
      }
    }
    if (packets == 0) segment = size;
    used += size;
    ++packets;
    if (packets == max_packets || size < segment) {
      bool ok = send_burst(buf, used, segment);
      used = 0;
      packets = 0;
      ngtcp2_conn_update_pkt_tx_time(conn_, now);
      if (!ok) break;
      if (++bursts == MAX_BURSTS_PER_FLUSH) {
        schedule_flush();
        break;
      }
    }
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  // The first flight is kept; resends of it go every way the peer came.
  if (server_ && !handshake_flight_.empty()) handshake_flight_kept_ = true;
  const uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  if (drained && !after_expiry && expiry <= now + PACING_SLACK_NS) {
    // The pacer has just set the time of the next packet, and only handling
    // the expiry clears it; a timer for it would wake the loop after nearly
    // every request and answer. A time this close holds nothing back
    // (packets may leave up to PACING_SLACK_NS before it), so it is handled
    // here. When something was already due, whatever handling it made due
    // goes out at once; otherwise handling only cleared the pacing time.
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      fail(rv);
      return;
    }
    if (expiry <= now) {
      flush(true);
      return;
    }
  }
  update_timer();
}

}  // namespace quorvels::overlay
