// Address records in DNS: where a relay puts the signed address records it
// accepts, and where endpoints look them up.
//
//   relay --(RFC 2136 update, TSIG)--> primary --(zone transfer)--> secondaries
//   endpoint --(TXT query)--> resolver (cache) --> primary or a secondary
//
// The record of endpoint <id> is the TXT RRset of
//   _quorvels.<id in lower-case base32, no padding, 52 characters>.<zone>
// whose one RR holds the signed record bytes (directory_record.hpp) split
// into character-strings of at most 255 bytes, with a TTL of
// DNS_RECORD_TTL. The record's own signature is what a reader trusts: a DNS
// answer is checked like a relay's answer (check_address_record), so the
// zone needs no DNSSEC and a forged or replayed TXT is simply refused.
//
// Pure naming and splitting; no sockets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"

namespace quorvels::relayproto {

// The label in front of an id's label.
inline constexpr std::string_view DNS_RECORD_LABEL = "_quorvels";
// Seconds resolvers may cache a record: short, since records change when
// endpoints move.
inline constexpr uint32_t DNS_RECORD_TTL = 30;
// The longest character-string of a TXT record.
inline constexpr size_t DNS_TXT_STRING_MAX = 255;

// `zone` in the form names are built from: lower case, without the trailing
// dot. Fails unless it is a host name of letters, digits, '-' and '_' in
// labels of 1 to 63 characters, short enough that a record's name fits in
// DNS's 255-byte limit.
Result<std::string> normalise_dns_zone(std::string_view zone);

// "_quorvels.<base32 id>.<zone>" (no trailing dot) for a normalised zone.
std::string dns_record_name(const EndpointId& id, std::string_view zone);

// The character-strings that carry `record` in one TXT RR: pieces of at
// most DNS_TXT_STRING_MAX bytes, in order (one empty string for no bytes).
std::vector<std::span<const uint8_t>> split_txt(std::span<const uint8_t> record);

}  // namespace quorvels::relayproto
