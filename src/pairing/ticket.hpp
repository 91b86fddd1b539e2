// The endpoint ticket: the compact byte form of an endpoint address, and its
// text form "endpoint" + base32 of those bytes.
//
// Bytes, in order:
//   format            varint (32-bit), always 0
//   endpoint id       32 bytes, a valid Ed25519 public key
//   address count N   varint (64-bit)
//   N addresses, each starting with its kind as a varint (32-bit):
//     0 relay URL     length varint (64-bit), that many bytes of UTF-8 URL text
//     1 IP address    family varint (32-bit): 0 then 4 address bytes, or 1 then
//                     16 address bytes; then the port varint (16-bit)
//     2 custom        transport id varint (64-bit), data form varint (32-bit):
//                     0 then one length byte n <= 30 and a 30-byte field whose
//                     first n bytes are the data, or 1 then a length varint
//                     (64-bit) and the data
//   anything after the last address is ignored.
// Addresses are written in the order of EndpointAddr's set; a reader accepts
// any order and drops exact duplicates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"

namespace quorvels {

// The word a ticket's text begins with, before its base32 body.
inline constexpr std::string_view TICKET_KIND = "endpoint";

// The ticket bytes of `addr`. A short-form custom address whose data is
// longer than the 30-byte field is written in the long form instead.
std::vector<uint8_t> encode_ticket_bytes(const EndpointAddr& addr);

// Reads ticket bytes. The error says what is wrong ("unsupported ticket
// format 1", "invalid address count", ...). Nothing is allocated beyond what
// the input itself holds, whatever counts and lengths it claims.
Result<EndpointAddr> decode_ticket_bytes(std::span<const uint8_t> bytes);

// "endpoint" followed by the lower-case base32 of the ticket bytes.
std::string encode_ticket_text(const EndpointAddr& addr);

// Reads the text form. Fails with "not an endpoint ticket" (wrong kind),
// "ticket is not valid base32" (bad encoding) or "ticket contents are
// invalid" (bad contents), each with the detail as its cause where there is
// one.
Result<EndpointAddr> decode_ticket_text(std::string_view text);

}  // namespace quorvels
