/*
 * Turns discovery messages into sealed packets and back, and derives the keys for that. Sending
 * encodes the body and encrypts it behind a clear header; receiving checks size and magic, takes
 * the claimed sender from the header, decrypts, and parses nothing until the tag has proved the
 * packet. The key has to exist first: a seed gives the endpoint's secret, and that secret with a
 * peer's id gives the key for that peer. The functions share no state.
 */
#include "overlay/discovery/disco_message.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/byte_reader.hpp"
#include "platform/bytes.hpp"

namespace quorvels::overlay {

namespace {

constexpr uint8_t TYPE_PING = 0x01;
constexpr uint8_t TYPE_PONG = 0x02;
constexpr uint8_t TYPE_CALL_ME_MAYBE = 0x03;
constexpr uint8_t FAMILY_NONE = 0;
constexpr uint8_t FAMILY_V4 = 4;
constexpr uint8_t FAMILY_V6 = 6;
constexpr std::string_view KEY_LABEL = "quorvels overlay path discovery v1";

// Offsets and buffer sizes are computed from our own constants, while libsodium reads and writes
// by its own. If the two drifted apart, sealing could write past the packet's buffer or read past
// the key.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == DISCO_NONCE_SIZE);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == DISCO_TAG_SIZE);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == std::tuple_size_v<DiscoKey>);

// Writes 1 byte for none, 7 for IPv4 and 19 for IPv6. The largest body is a call-me-maybe with 16
// IPv6 addresses: 2 + 16 * 19 = 306 bytes, which with the 62-byte header and the 16-byte tag makes
// 384, under MAX_DISCO_PACKET.
void put_addr(std::vector<uint8_t>& out, const std::optional<SocketAddr>& addr) {
  if (!addr) {
    out.push_back(FAMILY_NONE);
    return;
  }
  out.push_back(addr->v6 ? FAMILY_V6 : FAMILY_V4);
  const size_t n = addr->v6 ? 16 : 4;
  out.insert(out.end(), addr->ip.begin(), addr->ip.begin() + static_cast<ptrdiff_t>(n));
  put_u16(out, addr->port);
}

// An address; `none_ok` allows the "none" family. The outer optional is
// the failure, the inner one "none".
std::optional<std::optional<SocketAddr>> get_addr(ByteReader& r, bool none_ok) {
  auto family = r.u8();
  if (!family) return std::nullopt;
  if (*family == FAMILY_NONE) {
    if (!none_ok) return std::nullopt;
    return std::optional<SocketAddr>{};
  }
  if (*family != FAMILY_V4 && *family != FAMILY_V6) return std::nullopt;
  SocketAddr a;
  a.v6 = *family == FAMILY_V6;
  if (!r.copy(a.ip.data(), a.v6 ? 16 : 4)) return std::nullopt;
  uint8_t port[2];
  if (!r.copy(port, 2)) return std::nullopt;
  a.port = get_u16(port);
  // put_addr does not check the port, so one candidate with port 0 makes the receiver refuse the
  // whole message.
  if (a.port == 0) return std::nullopt;
  return std::optional<SocketAddr>{a};
}

// Associated data: magic, sender id, receiver id.
std::array<uint8_t, DISCO_MAGIC.size() + 64> associated_data(const EndpointId& sender, const EndpointId& receiver) {
  // Both directions share one key, so the order of the ids is what tells a packet from A to B from
  // one from B to A. Sealing and opening must fill this in identically or the tag does not match.
  std::array<uint8_t, DISCO_MAGIC.size() + 64> ad{};
  std::copy(DISCO_MAGIC.begin(), DISCO_MAGIC.end(), ad.begin());
  std::copy(sender.bytes.begin(), sender.bytes.end(), ad.begin() + DISCO_MAGIC.size());
  std::copy(receiver.bytes.begin(), receiver.bytes.end(), ad.begin() + DISCO_MAGIC.size() + 32);
  return ad;
}

}  // namespace

std::vector<uint8_t> encode_disco_message(const DiscoMessage& message) {
  std::vector<uint8_t> out;
  if (const auto* ping = std::get_if<DiscoPing>(&message)) {
    out.push_back(TYPE_PING);
    out.insert(out.end(), ping->tx.begin(), ping->tx.end());
  } else if (const auto* pong = std::get_if<DiscoPong>(&message)) {
    out.push_back(TYPE_PONG);
    out.insert(out.end(), pong->tx.begin(), pong->tx.end());
    put_addr(out, pong->observed);
  } else {
    const auto& cmm = std::get<DiscoCallMeMaybe>(message);
    const size_t n = std::min(cmm.candidates.size(), MAX_DISCO_CANDIDATES);
    out.push_back(TYPE_CALL_ME_MAYBE);
    out.push_back(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) put_addr(out, cmm.candidates[i]);
  }
  return out;
}

std::optional<DiscoMessage> decode_disco_message(std::span<const uint8_t> body) {
  ByteReader r(body);
  auto type = r.u8();
  if (!type) return std::nullopt;
  DiscoMessage out;
  switch (*type) {
    case TYPE_PING: {
      DiscoPing ping;
      if (!r.copy(ping.tx.data(), ping.tx.size())) return std::nullopt;
      out = ping;
      break;
    }
    case TYPE_PONG: {
      DiscoPong pong;
      if (!r.copy(pong.tx.data(), pong.tx.size())) return std::nullopt;
      auto observed = get_addr(r, true);
      if (!observed) return std::nullopt;
      pong.observed = *observed;
      out = pong;
      break;
    }
    case TYPE_CALL_ME_MAYBE: {
      auto count = r.u8();
      if (!count || *count > MAX_DISCO_CANDIDATES) return std::nullopt;
      DiscoCallMeMaybe cmm;
      for (uint8_t i = 0; i < *count; ++i) {
        auto a = get_addr(r, false);
        if (!a) return std::nullopt;
        // Two steps: the outer optional was checked above, and the inner one is set because
        // get_addr refused "none".
        cmm.candidates.push_back(**a);
      }
      out = std::move(cmm);
      break;
    }
    default:
      return std::nullopt;
  }
  if (!r.empty()) return std::nullopt;
  return out;
}

std::vector<uint8_t> seal_disco_packet(const DiscoKey& key, const EndpointId& sender, const EndpointId& receiver,
                                       const DiscoMessage& message, const DiscoNonce& nonce) {
  const auto body = encode_disco_message(message);
  // The cipher keeps the body's length and appends the tag, so a ping body of 13 bytes becomes a
  // packet of 62 + 13 + 16 = 91.
  std::vector<uint8_t> out(DISCO_HEADER_SIZE + body.size() + DISCO_TAG_SIZE);
  std::copy(DISCO_MAGIC.begin(), DISCO_MAGIC.end(), out.begin());
  std::copy(sender.bytes.begin(), sender.bytes.end(), out.begin() + DISCO_MAGIC.size());
  std::copy(nonce.begin(), nonce.end(), out.begin() + DISCO_MAGIC.size() + 32);
  const auto ad = associated_data(sender, receiver);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + DISCO_HEADER_SIZE, &sealed_len, body.data(), body.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(), key.data());
  out.resize(DISCO_HEADER_SIZE + static_cast<size_t>(sealed_len));
  return out;
}

std::optional<DiscoMessage> open_disco_packet(const DiscoKey& key, const EndpointId& receiver,
                                              std::span<const uint8_t> packet) {
  // The pointer arithmetic below relies on this check: past it the packet holds a full header, a
  // tag and at least one body byte, and the opened body is at most 512 - 62 - 16 = 434 bytes,
  // which fits the buffer.
  auto sender = disco_sender(packet);
  if (!sender) return std::nullopt;
  const auto ad = associated_data(*sender, receiver);
  const uint8_t* nonce = packet.data() + DISCO_MAGIC.size() + 32;
  const auto sealed = packet.subspan(DISCO_HEADER_SIZE);
  std::array<uint8_t, MAX_DISCO_PACKET> body;
  unsigned long long body_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(body.data(), &body_len, nullptr, sealed.data(), sealed.size(),
                                                 ad.data(), ad.size(), nonce, key.data()) != 0) {
    return std::nullopt;
  }
  return decode_disco_message(std::span<const uint8_t>(body.data(), static_cast<size_t>(body_len)));
}

DiscoSecret disco_secret_from_seed(const std::array<uint8_t, 32>& seed) {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // The Ed25519 secret key is just a step on the way to the X25519 secret and is wiped once
  // converted; pk is filled because the call demands it.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  DiscoSecret out{};
  crypto_sign_ed25519_sk_to_curve25519(out.data(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return out;
}

std::optional<DiscoKey> derive_disco_key(const DiscoSecret& secret, const EndpointId& self, const EndpointId& peer) {
  std::array<uint8_t, crypto_scalarmult_BYTES> peer_x{};
  if (crypto_sign_ed25519_pk_to_curve25519(peer_x.data(), peer.bytes.data()) != 0) return std::nullopt;
  std::array<uint8_t, crypto_scalarmult_BYTES> shared{};
  // Fails for small-order points (an all-zero shared secret).
  if (crypto_scalarmult(shared.data(), secret.data(), peer_x.data()) != 0) return std::nullopt;
  // Both ids go in, in a fixed order, so both sides derive the same key.
  const EndpointId& low = self < peer ? self : peer;
  const EndpointId& high = self < peer ? peer : self;
  crypto_generichash_state h;
  // The raw X25519 result is hashed rather than used as the key, which binds the key to this label
  // and this pair of ids. Changing the label or the order of the updates gives a different key,
  // and two ends that disagree on it cannot open each other's packets.
  crypto_generichash_init(&h, nullptr, 0, std::tuple_size_v<DiscoKey>);
  crypto_generichash_update(&h, reinterpret_cast<const uint8_t*>(KEY_LABEL.data()), KEY_LABEL.size());
  crypto_generichash_update(&h, shared.data(), shared.size());
  crypto_generichash_update(&h, low.bytes.data(), low.bytes.size());
  crypto_generichash_update(&h, high.bytes.data(), high.bytes.size());
  DiscoKey key{};
  crypto_generichash_final(&h, key.data(), key.size());
  sodium_memzero(shared.data(), shared.size());
  return key;
}

}  // namespace quorvels::overlay
