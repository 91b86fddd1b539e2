// What the endpoint answers datagrams of no connection it knows: a new
// connection for a client's Initial (within the limit on handshakes in
// progress), version negotiation for a version it does not speak, a
// stateless reset for a connection it no longer has (a few per second).
#include <sodium.h>

#include <cstring>

#include <ngtcp2/ngtcp2_crypto.h>

#include "overlay/endpoint_core.hpp"
#include "overlay/quic/connection_core.hpp"
#include "platform/clock.hpp"

namespace quorvels::overlay {

void EndpointCore::on_unrouted(UdpSocket* socket, const SocketAddr& from, std::span<uint8_t> packet,
                               const ngtcp2_version_cid& vc, int decode_rv) {
  if (closed) return;
  if (decode_rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(socket, from, vc);
    return;
  }
  if (decode_rv != 0) return;
  if (vc.version == 0) {
    // A short header for a connection we do not know (any more).
    send_stateless_reset(socket, from, packet, vc);
    return;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
  size_t accepting = 0;
  for (const auto& c : connections) accepting += c->accepting() ? 1 : 0;
  if (accepting >= MAX_INCOMING_HANDSHAKES) {
    if (!refusing_handshakes) {
      log->warn("too many incoming handshakes in progress, new ones are dropped until some end limit={}",
                MAX_INCOMING_HANDSHAKES);
    }
    refusing_handshakes = true;
    return;
  }
  refusing_handshakes = false;
  auto conn = ConnectionCore::accept(*this, from, hd, alpns());
  if (!conn) {
    log->warn("incoming connection failed from={} error={}", from.to_string(), conn.error().message());
    return;
  }
  (*conn)->on_packet(from, packet, options.clock.now_ns());
  (*conn)->on_receive_burst_end();
}

void EndpointCore::send_version_negotiation(UdpSocket* socket, const SocketAddr& from, const ngtcp2_version_cid& vc) {
  uint8_t buf[256];
  uint8_t unused = 0;
  randombytes_buf(&unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                versions, 1);
  if (n > 0) paths->send_to(socket, from, buf, static_cast<size_t>(n));
}

void EndpointCore::send_stateless_reset(UdpSocket* socket, const SocketAddr& from, std::span<uint8_t> packet,
                                        const ngtcp2_version_cid& vc) {
  // Smaller than what triggered it, so two endpoints can never loop.
  constexpr size_t MIN_LEN = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (packet.size() <= MIN_LEN) return;
  // Real time: the limit protects the real network whatever clock QUIC follows.
  uint64_t now = steady_ns();
  if (now - reset_window_start_ > 1'000'000'000ull) {
    reset_window_start_ = now;
    resets_in_window_ = 0;
  }
  if (++resets_in_window_ > 20) return;
  ngtcp2_cid cid{};
  cid.datalen = vc.dcidlen;
  std::memcpy(cid.data, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) != 0) return;
  size_t len = std::min<size_t>(packet.size() - 1, 64);
  uint8_t rand[64];
  size_t randlen = len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  randombytes_buf(rand, randlen);
  uint8_t buf[128];
  auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof(buf), token, rand, randlen);
  if (n > 0) {
    log->debug("stateless reset to={} len={}", from.to_string(), n);
    paths->send_to(socket, from, buf, static_cast<size_t>(n));
  }
}

}  // namespace quorvels::overlay
