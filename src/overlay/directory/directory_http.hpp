// The address directory's HTTP API, client side: publish this endpoint's
// signed record to a relay, fetch another endpoint's record from a relay.
//
//   PUT /v1/directory/<id>   body: the signed record (at most MAX_RECORD_SIZE)
//     200 "stored" or "unchanged"; 400 malformed record, id not the path's,
//     bad id in the path; 403 signature does not verify; 409 a record with a
//     later time stamp is stored; 413 body too large; 422 time stamp stale
//     or too far in the future.
//   GET /v1/directory/<id>   header Quorvels-Lookup: the asker's proof
//     200 with the record as stored (application/octet-stream); 404 none;
//     403 (relays with an allow list) the proof is missing, stale, forged
//     or of an id not on the list.
//
// <id> is the endpoint id as 64 hexadecimal digits (52 base32 characters
// are accepted too). One request per connection, through the same dialer
// (direct or HTTP CONNECT proxy) and TLS rules as relay links. The relay's
// answer is never trusted: a fetched record is checked by the caller
// (check_address_record).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "overlay/dial/relay_dial.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/timer_clock.hpp"
#include "relayproto/directory_record.hpp"

namespace quorvels::overlay {

using relayproto::DIRECTORY_CONTENT_TYPE;
using relayproto::DIRECTORY_PATH;

// How directory requests reach relays.
struct DirectoryRequestOptions {
  // Opens the TCP connection; direct when empty.
  RelayDialer dial;
  // Verifies https relays; the system trust store when null.
  std::shared_ptr<ssl::context> tls;
  // Bounds one request: dialling, TLS, request and answer, on `clock`.
  std::chrono::milliseconds timeout{10000};
  Clock clock;
};

// PUTs `record` (signed, of `id`) to the relay at `relay_url`. Succeeds on
// "stored" and "unchanged"; otherwise the error names the HTTP status and the
// relay's reason, under "publishing to <relay_url>".
awaitable<Status> publish_record(std::string_view relay_url, const EndpointId& id, std::vector<uint8_t> record,
                                 const DirectoryRequestOptions& options);

// GETs the record of `id` from the relay at `relay_url`: the bytes as the
// relay gave them (unchecked), or nothing when it has none (404).
// `lookup_proof` (relayproto::sign_lookup), when not empty, goes in the
// Quorvels-Lookup header: relays with an allow list answer only to it.
awaitable<Result<std::optional<std::vector<uint8_t>>>> fetch_record(std::string_view relay_url, const EndpointId& id,
                                                                    const DirectoryRequestOptions& options,
                                                                    std::string lookup_proof = {});

}  // namespace quorvels::overlay
