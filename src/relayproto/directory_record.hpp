// Signed address records: what an endpoint publishes to the address
// directory of its relays, so that peers holding an old address of it (a
// pairing code made before it moved) can find where it is now.
//
// Pure encoding, decoding and checking; no sockets. The clock comes in as an
// argument (milliseconds since the Unix epoch).
//
// Wire form, version 1 (integers big-endian):
//
//   offset  size  field
//   0       1     format version (1)
//   1       32    endpoint id (Ed25519 public key)
//   33      8     time stamp: milliseconds since the Unix epoch
//   41      1     length L of the home relay URL (0: no home relay)
//   42      L     home relay URL: printable ASCII, http:// or https://
//   42+L    1     count N of direct addresses (at most MAX_RECORD_DIRECT_ADDRS)
//   ...     N *   family (4 or 6), address (4 or 16 bytes), port (2, not 0)
//   ...     64    Ed25519 signature by the endpoint id's key over
//                 RECORD_SIGNING_CONTEXT || every byte above
//
// Nothing may follow the signature, and the whole record is at most
// MAX_RECORD_SIZE bytes. The signing context keeps a record signature from
// meaning anything elsewhere (a relay login signs another context).
//
// Among valid records of one endpoint, the one with the larger time stamp is
// the fresher; records older than the maximum age, or dated too far ahead of
// the reader's clock, are refused.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels::relayproto {

// The directory's path prefix on a relay's HTTP port; the endpoint id
// follows (PUT to publish a record, GET to fetch one).
inline constexpr std::string_view DIRECTORY_PATH = "/v1/directory/";
// The media type of a record in requests and answers.
inline constexpr std::string_view DIRECTORY_CONTENT_TYPE = "application/octet-stream";

inline constexpr uint8_t RECORD_VERSION = 1;
// Signed before the record bytes.
inline constexpr std::string_view RECORD_SIGNING_CONTEXT = "quorvels address record v1";
// The largest encoded record, signature included.
inline constexpr size_t MAX_RECORD_SIZE = 1024;
// The longest home relay URL a record carries.
inline constexpr size_t MAX_RECORD_RELAY_URL = 255;
// Direct addresses a record carries at most.
inline constexpr size_t MAX_RECORD_DIRECT_ADDRS = 32;
inline constexpr size_t RECORD_SIGNATURE_SIZE = 64;
// A record whose time stamp is older than this is stale (30 minutes).
inline constexpr uint64_t RECORD_MAX_AGE_MS = 30 * 60 * 1000;
// Clocks differ: a time stamp up to this far ahead is accepted (5 minutes).
inline constexpr uint64_t RECORD_MAX_FUTURE_MS = 5 * 60 * 1000;

// Where one endpoint said it could be reached, and when.
struct AddressRecord {
  EndpointId id;
  // Milliseconds since the Unix epoch, by the publisher's clock.
  uint64_t timestamp_ms = 0;
  // The publisher's home relay URL; empty when it had none.
  std::string home_relay;
  // Its direct UDP socket addresses (interfaces and public addresses).
  std::vector<SocketAddr> direct_addrs;

  // The endpoint address this record describes.
  EndpointAddr to_endpoint_addr() const;
  bool operator==(const AddressRecord&) const = default;
};

// Why a record was refused. The relay maps these to HTTP statuses.
enum class RecordFault {
  none,
  oversize,       // longer than MAX_RECORD_SIZE
  malformed,      // truncated, trailing bytes, unknown version, bad field
  wrong_id,       // a valid record of some other endpoint
  bad_signature,  // not signed by the key of the id it names
  stale,          // time stamp older than the maximum age
  future,         // time stamp too far ahead of the reader's clock
};

// "oversize", "malformed", ...: for metrics labels and logs.
std::string_view record_fault_name(RecordFault fault);

// How old or how far ahead a record's time stamp may be.
struct RecordTimeLimits {
  uint64_t max_age_ms = RECORD_MAX_AGE_MS;
  uint64_t max_future_ms = RECORD_MAX_FUTURE_MS;
};

// The outcome of checking a signed record: the record, or why it was refused.
struct CheckedRecord {
  RecordFault fault = RecordFault::none;
  // Lower-case reason, for logs and HTTP answers; empty when accepted.
  std::string reason;
  // Meaningful only when accepted.
  AddressRecord record;
  bool ok() const { return fault == RecordFault::none; }
};

// A record split into its fields, signature not checked.
struct ParsedRecord {
  AddressRecord record;
  std::array<uint8_t, RECORD_SIGNATURE_SIZE> signature{};
  // The signed bytes: everything before the signature.
  std::span<const uint8_t> body;
};

// Encodes and signs `record` with `secret_seed`, whose public key must be
// record.id. Fails when the record breaks a limit (URL too long or not
// printable ASCII, too many addresses, a port 0).
Result<std::vector<uint8_t>> sign_address_record(const AddressRecord& record,
                                                 const std::array<uint8_t, 32>& secret_seed);

// Splits `bytes` into fields without checking the signature or the time
// stamp; the error says what is malformed. Never reads past `bytes`. `body`
// points into `bytes`.
Result<ParsedRecord> parse_address_record(std::span<const uint8_t> bytes);

// Everything a reader checks, in this order: size, form, that it names
// `expected_id`, the signature, then the time stamp against `now_ms`.
CheckedRecord check_address_record(std::span<const uint8_t> bytes, const EndpointId& expected_id, uint64_t now_ms,
                                   const RecordTimeLimits& limits = {});

// check_address_record as a Result: the reason becomes the error.
Result<AddressRecord> open_address_record(std::span<const uint8_t> bytes, const EndpointId& expected_id,
                                          uint64_t now_ms, const RecordTimeLimits& limits = {});


// --- Lookup proofs. ---
//
// A relay that serves only listed endpoints answers GET (and HEAD) of a
// record only to a listed endpoint, which proves who it is in a request
// header:
//
//   Quorvels-Lookup: <asker id, 64 hex digits> <Unix ms, decimal> <signature, 128 hex digits>
//
// The Ed25519 signature by the asker's key covers LOOKUP_SIGNING_CONTEXT ||
// asker id (32) || looked-up id (32) || time stamp (8, big-endian), so a
// proof names its target and cannot be replayed against another id, and it
// is judged fresh by the record time limits. A relay without a list ignores
// the header.
inline constexpr std::string_view LOOKUP_HEADER = "Quorvels-Lookup";
inline constexpr std::string_view LOOKUP_SIGNING_CONTEXT = "quorvels directory lookup v1";

// Why a lookup proof was refused. The relay counts these.
enum class LookupFault {
  none,
  missing,        // no header
  malformed,      // not three fields, a bad id, time stamp or signature text
  bad_signature,  // not signed by the asker's key for this target and time
  stale,          // time stamp older than the maximum age
  future,         // time stamp too far ahead of the relay's clock
};
inline constexpr size_t LOOKUP_FAULT_COUNT = 6;

// "missing", "malformed", ...: for metrics labels and logs.
std::string_view lookup_fault_name(LookupFault fault);

// The outcome of checking a lookup proof.
struct CheckedLookup {
  LookupFault fault = LookupFault::none;
  // Lower-case reason; empty when accepted.
  std::string reason;
  // The proven asker; meaningful only when accepted.
  EndpointId asker;
  bool ok() const { return fault == LookupFault::none; }
};

// The header value proving that the holder of `secret_seed` looks up
// `target` at `now_ms`.
std::string sign_lookup(const std::array<uint8_t, 32>& secret_seed, const EndpointId& target, uint64_t now_ms);

// Checks a header value (empty: no header) for a lookup of `target` at
// `now_ms`: its form, the signature, then the time stamp.
CheckedLookup check_lookup(std::string_view header, const EndpointId& target, uint64_t now_ms,
                           const RecordTimeLimits& limits = {});

}  // namespace quorvels::relayproto
