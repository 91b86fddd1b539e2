// The relay's DNS updates: RFC 2136 dynamic updates that put address
// records into a zone, signed with TSIG (RFC 8945, hmac-sha256), built and
// checked with ldns. No sockets: dns_publisher.* sends them.
//
//   relay                                   primary
//     UPDATE zone=<zone>, per record:
//       delete TXT RRset _quorvels.<id>.<zone>
//       add    TXT _quorvels.<id>.<zone> 30 "<record bytes>"...
//       TSIG <key> hmac-sha256 (MAC)  ------------>
//                                      <------------ UPDATE answer, rcode, TSIG (over our MAC)
//
// An answer counts only when its TSIG verifies with our key over our MAC:
// no one but the primary can say an update was applied.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"

namespace quorvels::relay {

// A TSIG key: its name and its secret in base64, as the key file holds it.
struct TsigKey {
  std::string name;
  // Base64; never logged.
  std::string secret;
};

// Reads a key in BIND's `key` clause, the form tsig-keygen writes:
//   key "name" { algorithm hmac-sha256; secret "base64"; };
// (comments with #, // and /* */). Exactly one key; the algorithm must be
// hmac-sha256 and the secret valid base64 of at least 16 bytes. Errors
// never quote the secret.
Result<TsigKey> parse_tsig_key(std::string_view text);
// The same, from a file.
Result<TsigKey> read_tsig_key_file(const std::string& path);

// One record to put into the zone: the endpoint and its signed record bytes.
struct RecordUpdate {
  EndpointId id;
  std::vector<uint8_t> record;
};

// An update message, signed and ready to send.
struct SignedUpdate {
  std::vector<uint8_t> wire;
  uint16_t message_id = 0;
  // The TSIG MAC field of the request (length and bytes), which the answer's
  // TSIG must cover.
  std::vector<uint8_t> mac;
};

// Builds the update for `zone` (normalised, see relayproto/dns_record.hpp)
// that replaces the TXT record of every id in `records` with its record,
// and signs it with `key` at the current time.
Result<SignedUpdate> build_update(std::string_view zone, const std::vector<RecordUpdate>& records,
                                  uint16_t message_id, const TsigKey& key);

// Checks the primary's answer to `request`: an UPDATE answer with the same
// id, signed by `key` over the request's MAC, with rcode NOERROR. The error
// names the rcode ("REFUSED", "NOTAUTH", ...) or what else is wrong.
Status check_update_answer(std::span<const uint8_t> wire, const SignedUpdate& request, const TsigKey& key);

}  // namespace quorvels::relay
