// Path discovery messages: the small packets two endpoints exchange to find
// and keep a direct UDP path, sent both straight over UDP and through a relay.
//
//   A                                              B
//   | ping (tx)  ------------ to each candidate ---->|  B answers from where
//   |<------- pong (tx, the source address B saw) ---|  the ping came
//   | call-me-maybe (A's candidates) --- relay ----->|  B pings A's candidates
//   |<----------- ping (tx) -------------------------|  at once: both sides
//   | pong (tx, observed) -------------------------->|  open their NATs
//
// A ping that gets its pong proves the path both ways and measures its
// latency; the pong also tells the pinger its own address as the peer saw it
// (a candidate worth advertising). Call-me-maybe lists the sender's
// candidate addresses so that the receiver probes them while the sender
// probes the receiver's.
//
// Packet layout (all of it at most MAX_DISCO_PACKET bytes):
//
//   magic (6) | sender id (32) | nonce (24) | sealed message (16-byte tag + body)
//
// The magic starts with 0x3F: its top two bits are zero, which no QUIC v1
// packet has (long headers set the top bit, short headers and stateless
// resets the fixed bit 0x40; we never negotiate greasing that bit), and its
// bytes 4 to 7 are not STUN's magic cookie, so neither the QUIC stack nor the
// STUN client can take it for theirs. The message is sealed with
// XChaCha20-Poly1305 under a key both endpoints derive from their identities
// (X25519 of the Ed25519 keys), with a fresh random nonce per packet; the
// magic, the sender id and the receiver id are authenticated as associated
// data, so a packet reflected back to its sender does not open.
//
// Message bodies (type byte first):
//   0x01 ping           tx id (12)
//   0x02 pong           tx id (12), observed address
//   0x03 call-me-maybe  count (1, at most MAX_DISCO_CANDIDATES), addresses
// An address is a family byte (0: none, 4: IPv4, 6: IPv6), the address bytes
// and a big-endian port that is not 0; "none" has no further bytes and is
// only allowed as a pong's observed address. Trailing bytes are refused.
//
// Everything here is pure: no sockets, no clocks.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels::overlay {

inline constexpr std::array<uint8_t, 6> DISCO_MAGIC = {0x3F, 'Q', 'V', 'D', 'S', 'C'};
inline constexpr size_t DISCO_NONCE_SIZE = 24;
inline constexpr size_t DISCO_TAG_SIZE = 16;
inline constexpr size_t DISCO_HEADER_SIZE = DISCO_MAGIC.size() + 32 + DISCO_NONCE_SIZE;
// Candidates one call-me-maybe carries, at most.
inline constexpr size_t MAX_DISCO_CANDIDATES = 16;
// No discovery packet is longer; longer ones are refused before any work.
inline constexpr size_t MAX_DISCO_PACKET = 512;

using DiscoTxId = std::array<uint8_t, 12>;
using DiscoKey = std::array<uint8_t, 32>;
using DiscoNonce = std::array<uint8_t, DISCO_NONCE_SIZE>;

struct DiscoPing {
  DiscoTxId tx{};
  bool operator==(const DiscoPing&) const = default;
};

struct DiscoPong {
  DiscoTxId tx{};
  // Where the ping came from, as the answering endpoint saw it; nothing when
  // it came through a relay.
  std::optional<SocketAddr> observed;
  bool operator==(const DiscoPong&) const = default;
};

struct DiscoCallMeMaybe {
  std::vector<SocketAddr> candidates;
  bool operator==(const DiscoCallMeMaybe&) const = default;
};

using DiscoMessage = std::variant<DiscoPing, DiscoPong, DiscoCallMeMaybe>;

// True when `packet` starts with the discovery magic (whatever follows).
inline bool is_disco_packet(std::span<const uint8_t> packet) {
  return packet.size() >= DISCO_MAGIC.size() && std::equal(DISCO_MAGIC.begin(), DISCO_MAGIC.end(), packet.begin());
}

// The body of a message, before sealing. Call-me-maybe lists longer than
// MAX_DISCO_CANDIDATES are cut to that many.
std::vector<uint8_t> encode_disco_message(const DiscoMessage& message);
// Parses a body; nothing for anything malformed (unknown type, truncated,
// trailing bytes, bad address family, port 0, too many candidates).
std::optional<DiscoMessage> decode_disco_message(std::span<const uint8_t> body);

// The sender id a packet claims, when it is a discovery packet of a
// plausible size; the claim is only proven by open_disco_packet.
inline std::optional<EndpointId> disco_sender(std::span<const uint8_t> packet) {
  if (!is_disco_packet(packet) || packet.size() < DISCO_HEADER_SIZE + DISCO_TAG_SIZE + 1 ||
      packet.size() > MAX_DISCO_PACKET) {
    return std::nullopt;
  }
  EndpointId id;
  std::copy_n(packet.begin() + DISCO_MAGIC.size(), id.bytes.size(), id.bytes.begin());
  return id;
}

// A whole packet from `sender` to `receiver`, sealed under `key` with `nonce`
// (callers pass fresh random bytes; tests pass fixed ones).
std::vector<uint8_t> seal_disco_packet(const DiscoKey& key, const EndpointId& sender, const EndpointId& receiver,
                                       const DiscoMessage& message, const DiscoNonce& nonce);
// The message of a packet addressed to `receiver`, when it opens under `key`
// (which belongs with the packet's claimed sender) and parses; nothing
// otherwise, without saying why.
std::optional<DiscoMessage> open_disco_packet(const DiscoKey& key, const EndpointId& receiver,
                                              std::span<const uint8_t> packet);

// The X25519 secret of an endpoint, from its Ed25519 secret key seed.
using DiscoSecret = std::array<uint8_t, 32>;
DiscoSecret disco_secret_from_seed(const std::array<uint8_t, 32>& seed);
// The key `self` and `peer` share: the same on both sides. Nothing when the
// peer id is not a usable public key (not a curve point, or of small order).
std::optional<DiscoKey> derive_disco_key(const DiscoSecret& secret, const EndpointId& self, const EndpointId& peer);

}  // namespace quorvels::overlay
