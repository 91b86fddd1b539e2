// ConnectionCore: creation, packets in and out, the timer, and the endings.
// Stream operations live in streams.cpp, the callback table in
// callbacks.cpp.
#include "overlay/quic/connection_core.hpp"

#include <boost/asio/bind_executor.hpp>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <utility>

#include "overlay/base/log.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvels::overlay {

namespace {

// Flow-control windows: large enough for one stream to fill a fast link,
// grown further by ngtcp2's auto-tuning while the reader keeps up. The
// connection window also bounds what a peer can make us buffer.
constexpr uint64_t STREAM_WINDOW = 8ull << 20;
// Loss probes in a row, unacknowledged, that make discovery check the path.
constexpr size_t UNANSWERED_PROBES = 2;
constexpr uint64_t CONNECTION_WINDOW = 16ull << 20;
constexpr uint64_t MAX_STREAM_WINDOW = 16ull << 20;
constexpr uint64_t MAX_CONNECTION_WINDOW = 32ull << 20;
// Bidirectional streams the peer may open at once; each one that closes
// allows another.
constexpr uint64_t MAX_INCOMING_STREAMS = 256;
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
// The shortest wait for a timer of the connection's own: see update_timer.
constexpr uint64_t MIN_ACK_WAIT_NS = 1'000'000;
// UDP payload of a connection to a peer on this machine: its packets never
// leave the loopback device (MTU 64 KiB), and sealing one large packet costs
// a fraction of sealing many small ones. Four fit one GSO call.
constexpr size_t LOCAL_MAX_UDP_PAYLOAD = 32000;

// The made-up path every connection shows to ngtcp2 (see path.hpp): the real
// addresses are the path layer's business.
struct StablePath {
  sockaddr_in6 local{};
  sockaddr_in6 remote{};
  StablePath() {
    local.sin6_family = remote.sin6_family = AF_INET6;
    local.sin6_port = remote.sin6_port = htons(1);
    // fd00::1 and fd00::2, never put on the wire.
    local.sin6_addr.s6_addr[0] = remote.sin6_addr.s6_addr[0] = 0xfd;
    local.sin6_addr.s6_addr[15] = 1;
    remote.sin6_addr.s6_addr[15] = 2;
  }
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof(local)},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof(remote)},
                       nullptr};
  }
};

ngtcp2_path stable_path() {
  static StablePath p;
  return p.path();
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionCore*>(ref->user_data)->conn();
}

ngtcp2_cid random_cid(size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  randombytes_buf(cid.data, len);
  return cid;
}

// ngtcp2's own trace lines, shown at the overlay logger's trace level.
void ngtcp2_trace(void* user_data, const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  (void)user_data;
  logger(LOG_QUIC)->trace("ngtcp2: {}", line);
}

// "TLS alert 42: Certificate is bad" for the QUIC crypto error 0x12a.
std::string alert_text(uint64_t code) {
  if (code < 0x100 || code > 0x1ff) return {};
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code - 0x100));
  return fmt::format("TLS alert {}: {}", code - 0x100, name ? name : "unknown");
}

constexpr uint64_t NO_APPLICATION_PROTOCOL = 0x100 + 120;

bool is_loopback(const SocketAddr& a) {
  if (!a.v6) return a.ip[0] == 127;
  return std::all_of(a.ip.begin(), a.ip.begin() + 15, [](uint8_t b) { return b == 0; }) && a.ip[15] == 1;
}

// True when the peer is on this machine: it has direct addresses and each is
// a loopback address or one of this machine's own. Relay paths carry any
// packet size (the relay frames them over TCP) and do not count.
bool peer_on_this_machine(std::span<const SocketAddr> addrs, const std::vector<SocketAddr>& own) {
  bool any = false;
  for (const auto& a : addrs) {
    if (is_relay_path(a)) continue;
    any = true;
    if (is_loopback(a)) continue;
    bool mine = std::any_of(own.begin(), own.end(), [&](const SocketAddr& o) { return o.v6 == a.v6 && o.ip == a.ip; });
    if (!mine) return false;
  }
  return any;
}

}  // namespace

ConnectionCore::ConnectionCore(ConnectionOwner& owner, PeerPath path, bool server)
    : owner_(&owner),
      strand_(owner.context().strand),
      app_(owner.context().app),
      log_(owner.context().log),
      server_(server),
      path_(std::move(path)),
      clock_(owner.context().clock),
      timer_(owner.context().strand, owner.context().clock) {}

ConnectionCore::~ConnectionCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

void ConnectionCore::settings_and_params(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                                         uint64_t now) const {
  const auto& opt = context();
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  if (log_->should_log(spdlog::level::trace)) settings.log_printf = ngtcp2_trace;
  // BBRv2: on a clean fast path it matches CUBIC, and on a path with
  // random loss (2% in the lossy test) it is several times faster, where
  // CUBIC collapses to a few hundred KB/s.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  settings.max_window = MAX_CONNECTION_WINDOW;
  settings.max_stream_window = MAX_STREAM_WINDOW;
  if (peer_on_this_machine(path_.destinations(), owner_->local_addrs())) {
    // No path MTU to discover: every packet may be as large as the buffer.
    settings.max_tx_udp_payload_size = LOCAL_MAX_UDP_PAYLOAD;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(opt.handshake_timeout).count());

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = STREAM_WINDOW;
  params.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = CONNECTION_WINDOW;
  params.initial_max_streams_bidi = MAX_INCOMING_STREAMS;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(opt.idle_timeout).count());
  params.active_connection_id_limit = 4;
  // Paths change below QUIC, never inside it.
  params.disable_active_migration = 1;
}

Status ConnectionCore::init_tls(const std::string& client_alpn, const std::vector<std::string>& server_alpns) {
  link_.conn_ref.get_conn = conn_of_ref;
  link_.conn_ref.user_data = this;
  if (server_) {
    QR_TRY(session_, context().tls->server_session(server_alpns, &link_));
  } else {
    QR_TRY(session_, context().tls->client_session(client_alpn, &link_));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  auto keep_alive = std::chrono::duration_cast<std::chrono::nanoseconds>(context().keep_alive).count();
  if (keep_alive > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(keep_alive));
  return {};
}

void ConnectionCore::route(const ngtcp2_cid& cid) {
  CidKey key(cid);
  routes_.push_back(key);
  paths().add_route(key, weak_from_this());
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::dial(ConnectionOwner& owner, PeerPath path,
                                                             const EndpointId& expected, const std::string& alpn) {
  std::shared_ptr<ConnectionCore> self(new ConnectionCore(owner, std::move(path), false));
  self->link_.expected_peer = expected;
  self->remote_id_ = expected;
  self->alpn_ = alpn;
  ngtcp2_cid dcid = random_cid(18);
  ngtcp2_cid scid = random_cid(SCID_LEN);
  uint64_t now = self->clock_.now_ns();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  self->settings_and_params(settings, params, now);
  ngtcp2_path p = stable_path();
  int rv = ngtcp2_conn_client_new(&self->conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks(false), &settings,
                                  &params, nullptr, self.get());
  if (rv != 0) return Error(std::string("failed to create the QUIC connection: ") + ngtcp2_strerror(rv));
  QR_TRY_STATUS(self->init_tls(alpn, {}));
  self->label_ = hex_encode(std::span<const uint8_t>(scid.data, 4));
  self->route(scid);
  self->follow(self->path_.route());
  owner.adopt(self);
  self->log_->debug("dialling conn={} remote={} alpn={}", self->label_, expected.to_text(), alpn);
  self->flush();
  return self;
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::accept(ConnectionOwner& owner,
                                                               const SocketAddr& from, const ngtcp2_pkt_hd& hd,
                                                               const std::vector<std::string>& alpns) {
  std::shared_ptr<ConnectionCore> self(new ConnectionCore(owner, PeerPath::answering(from), true));
  ngtcp2_cid scid = random_cid(SCID_LEN);
  uint64_t now = self->clock_.now_ns();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  self->settings_and_params(settings, params, now);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, owner.context().reset_secret.data(),
                                                   owner.context().reset_secret.size(), &scid) != 0) {
    return Error("failed to make a stateless reset token");
  }
  ngtcp2_path p = stable_path();
  int rv = ngtcp2_conn_server_new(&self->conn_, &hd.scid, &scid, &p, hd.version, &callbacks(true), &settings,
                                  &params, nullptr, self.get());
  if (rv != 0) return Error(std::string("failed to create the QUIC connection: ") + ngtcp2_strerror(rv));
  QR_TRY_STATUS(self->init_tls({}, alpns));
  self->label_ = hex_encode(std::span<const uint8_t>(scid.data, 4));
  self->route(scid);
  self->route(hd.dcid);
  owner.adopt(self);
  self->log_->debug("incoming conn={} from={}", self->label_, from.to_string());
  return self;
}

void ConnectionCore::on_packet(const SocketAddr& from, std::span<uint8_t> packet, uint64_t now) {
  if (state_ == State::closing) {
    // Answer a peer that keeps sending with our close again, less and less often.
    ++packets_while_closing_;
    if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 && !close_packet_.empty()) {
      paths().send(path_, close_packet_.data(), close_packet_.size(), close_packet_.size());
    }
    return;
  }
  if (state_ != State::handshaking && state_ != State::established) return;
  ngtcp2_path p = stable_path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, packet.data(), packet.size(), now);
  if (rv != 0) {
    log_->trace("read_pkt failed conn={} error={}", label_, ngtcp2_strerror(rv));
    fail(rv);
    return;
  }
  // A dialler tries every way it knows at once, and the first that reached
  // us may be closed toward it (a firewall that lets UDP out but not in):
  // until the handshake completes the server answers every way the peer
  // came, a later one with everything sent before it.
  if (server_ && !handshake_done_event_ && path_.add_answer_path(from)) resend_handshake_flight(from);
  if (state_ == State::established) {
    // The peer speaks through the relay while we send direct: it found the
    // direct path dead, perhaps before us. Our packets go both ways until
    // discovery has checked the direct path (the route then moves, or the
    // peer comes back to it).
    path_.heard_from(from);
    if (path_.also_answer(from)) {
      log_->trace("peer heard through the relay, answering both ways conn={}", label_);
      if (const auto& route = path_.route(); route && route->on_unanswered) route->on_unanswered();
    }
  }
  if (handshake_done_event_) {
    handshake_done_event_ = false;
    // The packet that completed the handshake was authenticated: its source
    // is the peer's working address.
    path_.on_authenticated(from);
    handshake_flight_ = {};
    handshake_flight_bytes_ = 0;
    handshake_flight_kept_ = true;
    if (server_) owner_->on_accepted(shared_from_this());
  }
  after_callbacks();
}

void ConnectionCore::on_receive_burst_end() {
  auto readable = std::move(readable_);
  readable_.clear();
  for (auto& s : readable) {
    s->read_listed = false;
    serve_read(*s);
  }
  probe_stopped_streams();
  flush();
}

void ConnectionCore::after_callbacks() {
  if (streams_extended_event_) {
    streams_extended_event_ = false;
    open_waiting_streams();
  }
}

int ConnectionCore::on_handshake_completed() {
  if (server_) {
    auto key = peer_key(session_);
    if (!key) return NGTCP2_ERR_CALLBACK_FAILURE;
    remote_id_ = *key;
    alpn_ = selected_alpn(session_);
    state_ = State::established;
    confirmation_owed_ = true;
    log_->debug("accepted conn={} remote={} alpn={}", label_, remote_id_.to_text(), alpn_);
  } else {
    // The server proved the dialled id and agreed on the protocol, and we
    // hold the 1-RTT keys: streams may start now, with our Finished, instead
    // of a round trip later when the server confirms. Their first packets
    // wait at the server until our Finished completes its side.
    state_ = State::established;
    dialled_ = true;
    log_->debug("connected conn={} remote={}", label_, remote_id_.to_text());
    established_waiter_.complete(Status{});
  }
  handshake_done_event_ = true;
  return 0;
}

int ConnectionCore::on_handshake_confirmed() {
  if (!server_) log_->trace("confirmed conn={}", label_);
  return 0;
}

int ConnectionCore::on_get_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, context().reset_secret.data(),
                                                   context().reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  route(*cid);
  return 0;
}

int ConnectionCore::on_remove_connection_id(const ngtcp2_cid* cid) {
  CidKey key(*cid);
  paths().remove_route(key);
  std::erase(routes_, key);
  return 0;
}

int ConnectionCore::on_dcid_status(int type, const uint8_t* token) {
  if (token == nullptr) return 0;
  PathLayer::ResetToken t;
  std::memcpy(t.data(), token, t.size());
  if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
    reset_tokens_.push_back(t);
    paths().add_reset_token(t, weak_from_this());
  } else {
    std::erase(reset_tokens_, t);
    paths().remove_reset_token(t);
  }
  return 0;
}

int ConnectionCore::on_stateless_reset() {
  stateless_reset_ = true;
  return 0;
}

// --- Sending. ---

void ConnectionCore::schedule_flush() {
  if (flush_scheduled_ || state_ == State::finished) return;
  flush_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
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
      std::lock_guard lock(f.mutex);
      if (f.wants_send() && !f.flow_blocked && f.open_in_quic) {
        // Without connection credit only a bare FIN can go.
        if (f.unsent() > 0 && ngtcp2_conn_get_max_data_left(conn_) == 0) break;
        s = &f;
        sid = s->id;
        // The pieces stay valid after unlocking: appends never move stored
        // bytes, and only this strand consumes them.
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
    bool more = false;
    if (s && data_len > 0 && send_queue_.size() > 1) {
      std::lock_guard lock(s->mutex);
      more = s->wants_send();
    }
    if (more) {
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

// --- Timer. ---

void ConnectionCore::update_timer() {
  uint64_t deadline;
  if (state_ == State::closing || state_ == State::draining) {
    deadline = close_deadline_;
  } else if (state_ == State::finished || !conn_) {
    return;
  } else {
    deadline = ngtcp2_conn_get_expiry(conn_);
    // What is still due within a millisecond after a flush is an
    // acknowledgement's delay, an eighth of the round trip: tens of
    // microseconds on loopback or a LAN. Waiting that little sends an
    // acknowledgement on its own for nearly every request, which costs a
    // wake-up and a packet on both sides; after a millisecond it usually
    // rides on the answer, or one covers many. The peer's loss timers allow
    // for the default 25 ms.
    const uint64_t now = clock_.now_ns();
    if (deadline > now) deadline = std::max(deadline, now + MIN_ACK_WAIT_NS);
  }
  if (deadline == UINT64_MAX) return;
  // A timer already due earlier will look again when it fires.
  if (timer_armed_ && timer_deadline_ <= deadline) return;
  timer_armed_ = true;
  timer_deadline_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->on_timer();
  }));
}

void ConnectionCore::on_timer() {
  timer_armed_ = false;
  const uint64_t now = clock_.now_ns();
  if (state_ == State::closing || state_ == State::draining) {
    if (now >= close_deadline_) {
      finish_now(close_reason().value_or(CloseReason{}));
    } else {
      update_timer();
    }
    return;
  }
  if (state_ == State::finished || !conn_) return;
  const size_t probes_before = probes_sent();
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
    fail(rv);
    return;
  }
  probing_ = probes_sent() > probes_before;
  // A second probe in a row without an acknowledgement: the path may be
  // dead (a peer that restarted elsewhere), and discovery need not wait
  // for its heartbeat to find out.
  if (probing_ && probes_sent() >= UNANSWERED_PROBES && state_ == State::established) {
    if (const auto& route = path_.route(); route && route->on_unanswered) route->on_unanswered();
  }
  flush();
  probing_ = false;
}

size_t ConnectionCore::probes_sent() const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.pto_count;
}

// --- Endings. ---

CloseReason ConnectionCore::peer_close_reason() {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  // The peer's words, shown in logs and error reports: escaped here, once.
  std::string text = escaped(std::string_view(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0));
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return CloseReason{CloseReason::Kind::closed_by_peer, cc.error_code, text};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return CloseReason{CloseReason::Kind::timed_out};
    default:
      if (!server_ && cc.error_code == NO_APPLICATION_PROTOCOL) {
        text = "the remote endpoint does not serve " + alpn_;
      } else if (text.empty()) {
        text = alert_text(cc.error_code);
      }
      return CloseReason{CloseReason::Kind::transport_error, cc.error_code, text, true};
  }
}

void ConnectionCore::fail(int liberr) {
  if (state_ == State::finished) return;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      enter_draining(stateless_reset_ ? CloseReason{CloseReason::Kind::reset} : peer_close_reason());
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish_now(CloseReason{CloseReason::Kind::timed_out});
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish_now(CloseReason{CloseReason::Kind::transport_error, 0, "connection dropped"});
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      const bool wrong_peer = link_.peer_mismatch && link_.expected_peer;
      std::string text = wrong_peer ? "the remote endpoint is not " + link_.expected_peer->to_text()
                                    : "TLS handshake failed: " + alert_text(0x100u + alert);
      CloseReason why{CloseReason::Kind::transport_error, 0x100u + alert, text};
      if (wrong_peer) why.error_kind = ErrorKind::wrong_peer;
      enter_closing(cc, std::move(why));
      return;
    }
    default: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
      enter_closing(cc, CloseReason{CloseReason::Kind::transport_error, cc.error_code, ngtcp2_strerror(liberr)});
      return;
    }
  }
}

void ConnectionCore::close(uint64_t code, const std::string& reason) {
  if (!usable()) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  // A server that refuses a client at once still confirms the handshake
  // first: the client then sees a connection closed with our reason rather
  // than a failed dial.
  if (confirmation_owed_) flush();
  enter_closing(cc, CloseReason{CloseReason::Kind::closed_locally, code, reason});
}

void ConnectionCore::close_from_any_thread(uint64_t code, std::string reason) {
  if (!ending_->set_first(CloseReason{CloseReason::Kind::closed_locally, code, reason})) return;
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] { self->close(code, reason); });
}

void ConnectionCore::on_handle_released() {
  if (usable()) close(0, {});
}

void ConnectionCore::enter_closing(const ngtcp2_connection_close_error& ccerr, CloseReason reason) {
  if (!usable()) return;
  log_->debug("closing conn={} reason={}", label_, reason.to_string());
  set_closed(std::move(reason));
  state_ = State::closing;
  tx_pending_.clear();
  const uint64_t now = clock_.now_ns();
  if (conn_ && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::vector<uint8_t> buf(std::max<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1500));
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf.data(), buf.size(), &ccerr, now);
    if (n > 0) {
      close_packet_.assign(buf.begin(), buf.begin() + n);
      paths().send(path_, close_packet_.data(), close_packet_.size(), close_packet_.size());
    }
  }
  if (close_packet_.empty()) {
    finish_now(close_reason().value_or(CloseReason{}));
    return;
  }
  close_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  update_timer();
}

void ConnectionCore::enter_draining(CloseReason reason) {
  if (!usable()) return;
  log_->debug("draining conn={} reason={}", label_, reason.to_string());
  set_closed(std::move(reason));
  state_ = State::draining;
  tx_pending_.clear();
  close_deadline_ = clock_.now_ns() + 3 * ngtcp2_conn_get_pto(conn_);
  update_timer();
}

void ConnectionCore::finish_now(CloseReason reason) {
  if (state_ == State::finished) return;
  if (state_ == State::handshaking || state_ == State::established) {
    log_->debug("closed conn={} reason={}", label_, reason.to_string());
  }
  set_closed(std::move(reason));
  state_ = State::finished;
  timer_.cancel();
  for (const auto& cid : routes_) paths().remove_route(cid);
  routes_.clear();
  for (const auto& t : reset_tokens_) paths().remove_reset_token(t);
  reset_tokens_.clear();
  tx_pending_.clear();
  // A public handle may keep this core for long after: keep nothing large.
  tx_buf_.reset();
  tx_buf_size_ = 0;
  last_probe_ = {};
  send_queue_.clear();
  incoming_.clear();
  // Stream buffers stay with their handles; ngtcp2 lets go of them here.
  for (auto& [id, s] : streams_) s->open_in_quic = false;
  streams_.clear();
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  if (session_) {
    gnutls_deinit(session_);
    session_ = nullptr;
  }
  std::exchange(owner_, nullptr)->on_finished(shared_from_this());
}

void ConnectionCore::set_closed(CloseReason reason) {
  const CloseReason r = ending_->set(std::move(reason));
  Error e = r.to_error();
  if (established_waiter_.pending()) {
    // A dial that fails says why in its own words.
    established_waiter_.complete(e);
  }
  for (auto& w : accept_waiters_) w.complete(e);
  accept_waiters_.clear();
  for (auto& w : open_waiters_) w.complete(e);
  open_waiters_.clear();
  for (auto& [id, s] : streams_) {
    {
      std::lock_guard lock(s->mutex);
      if (!s->send_error) s->send_error = e;
      if (!s->recv_error) s->recv_error = e;
    }
    s->write_rest = {};
    s->write_waiter.complete(e);
    serve_read(*s);
  }
  send_queue_.clear();
  for (auto& w : closed_waiters_) w.complete(r);
  closed_waiters_.clear();
}

void ConnectionCore::wait_established(Waiter<Status> waiter) {
  if (dialled_) {
    // Possibly closed since: the caller learns that from the connection.
    waiter.complete(Status{});
    return;
  }
  if (auto r = close_reason()) {
    waiter.complete(r->to_error());
    return;
  }
  if (state_ == State::established) {
    waiter.complete(Status{});
    return;
  }
  established_waiter_ = std::move(waiter);
  established_waiter_.on_cancel([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->established_waiter_.complete(Error("dial cancelled"));
    self->close(0, "dial cancelled");
  });
}

void ConnectionCore::wait_closed(Waiter<CloseReason> waiter) {
  if (auto r = close_reason(); r && !usable()) {
    waiter.complete(*r);
    return;
  }
  closed_waiters_.push_back(std::move(waiter));
  closed_waiters_.back().on_cancel([weak = weak_from_this(), key = closed_waiters_.back().key()] {
    auto self = weak.lock();
    if (!self) return;
    auto& ws = self->closed_waiters_;
    auto it = std::find_if(ws.begin(), ws.end(), [&](const auto& w) { return w.key() == key; });
    if (it == ws.end()) return;
    it->complete(CloseReason{CloseReason::Kind::closed_locally, 0, "wait cancelled"});
    ws.erase(it);
  });
}

}  // namespace quorvels::overlay
