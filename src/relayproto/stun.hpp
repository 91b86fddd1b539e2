// STUN binding requests and responses (RFC 8489), as far as a relay needs
// them: an endpoint asks "what address do you see me at?" and the relay
// answers with XOR-MAPPED-ADDRESS. Pure encoding and decoding.
//
//   endpoint                                   relay (UDP)
//      | Binding request (magic cookie, txid)    |
//      |---------------------------------------->|
//      |  Binding success response (same txid,   |
//      |  XOR-MAPPED-ADDRESS = source address)   |
//      |<----------------------------------------|
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/socket_addr.hpp"

namespace quorvels::relayproto {

inline constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
inline constexpr size_t STUN_HEADER_SIZE = 20;

using StunTransactionId = std::array<uint8_t, 12>;

// Whether `message` looks like a STUN message (RFC 8489, 5): a header's
// length, the first two bits zero, the magic cookie at bytes 4 to 7.
bool is_stun_message(std::span<const uint8_t> message);

// A binding request with no attributes.
std::vector<uint8_t> encode_stun_binding_request(const StunTransactionId& txid);

// The transaction id of a well-formed binding request; nullopt for anything
// else (other messages, other protocols, bad lengths), which a server ignores.
std::optional<StunTransactionId> parse_stun_binding_request(std::span<const uint8_t> message);

// A binding success response carrying `mapped` in XOR-MAPPED-ADDRESS. An
// IPv4-mapped IPv6 address is answered as IPv4.
std::vector<uint8_t> encode_stun_binding_response(const StunTransactionId& txid, const SocketAddr& mapped);

// The XOR-MAPPED-ADDRESS of a binding success response to `txid`; nullopt for
// anything else.
std::optional<SocketAddr> parse_stun_binding_response(std::span<const uint8_t> message, const StunTransactionId& txid);

}  // namespace quorvels::relayproto
