// ConnectionCore: creation, settings and TLS, packets in, handshake events.
// Connection ids live in cids.cpp, sending in send_loop.cpp, the timer in
// expiry.cpp, the endings in endings.cpp, stream operations in streams.cpp
// and the callback table in callbacks.cpp.
#include "overlay/quic/connection_core.hpp"

#include <boost/asio/bind_executor.hpp>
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

namespace quorvels::overlay {

namespace {

// Flow-control windows: large enough for one stream to fill a fast link,
// grown further by ngtcp2's auto-tuning while the reader keeps up. The
// connection window also bounds what a peer can make us buffer.
constexpr uint64_t STREAM_WINDOW = 8ull << 20;
constexpr uint64_t CONNECTION_WINDOW = 16ull << 20;
constexpr uint64_t MAX_STREAM_WINDOW = 16ull << 20;
constexpr uint64_t MAX_CONNECTION_WINDOW = 32ull << 20;
// Bidirectional streams the peer may open at once; each one that closes
// allows another.
constexpr uint64_t MAX_INCOMING_STREAMS = 256;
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

}  // namespace quorvels::overlay
