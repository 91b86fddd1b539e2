// Fuzz target: signed address records, which a relay takes from anyone
// (PUT /v1/directory/<id>) and an endpoint reads back from a relay. The
// input is a record as it arrives:
//   - parse, check and open must agree with one another: check refuses as
//     malformed exactly what parse refuses, and open succeeds exactly when
//     check does (which a fuzzed record, lacking the key, never should);
//   - a record that parses is signed again by a fixed identity: the signed
//     bytes must equal the input apart from the id and the signature, parse
//     back to the same fields, and pass or fail the id, signature and time
//     stamp checks as they should.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "relayproto/directory_record.hpp"

using namespace quorvels;
using namespace quorvels::relayproto;

namespace {

struct Fixture {
  std::array<uint8_t, 32> seed{};
  EndpointId id;
  EndpointId other;

  Fixture() {
    if (sodium_init() < 0) std::abort();
    seed.fill(0x33);
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(id.bytes.data(), sk.data(), seed.data());
    std::array<uint8_t, 32> other_seed{};
    other_seed.fill(0x44);
    crypto_sign_seed_keypair(other.bytes.data(), sk.data(), other_seed.data());
  }
};

const Fixture& fixture() {
  static const Fixture* f = new Fixture;
  return *f;
}

void expect_fault(std::span<const uint8_t> bytes, const EndpointId& id, uint64_t now, RecordFault fault) {
  CheckedRecord c = check_address_record(bytes, id, now);
  if (c.fault != fault) std::abort();
  if (c.ok() != c.reason.empty()) std::abort();
  if (open_address_record(bytes, id, now).ok() != c.ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  std::span<const uint8_t> input(data, size);

  auto parsed = parse_address_record(input);
  // The id the record claims, or the fixture's when it is too short to say.
  EndpointId claimed = f.id;
  if (size >= 33) std::copy_n(data + 1, 32, claimed.bytes.begin());
  const uint64_t now = parsed ? parsed->record.timestamp_ms : 0;
  CheckedRecord checked = check_address_record(input, claimed, now);
  if (size > MAX_RECORD_SIZE) {
    if (parsed || checked.fault != RecordFault::oversize) std::abort();
  } else if (!parsed) {
    if (checked.fault != RecordFault::malformed) std::abort();
  } else if (checked.fault == RecordFault::malformed || checked.fault == RecordFault::oversize) {
    std::abort();
  }
  if (open_address_record(input, claimed, now).ok() != checked.ok()) std::abort();
  if (!parsed) return 0;

  // What parsing found must lie within the input.
  const ParsedRecord& p = *parsed;
  if (p.body.data() != data || p.body.size() + RECORD_SIGNATURE_SIZE != size) std::abort();
  if (p.record.id != claimed) std::abort();
  if (p.record.direct_addrs.size() > MAX_RECORD_DIRECT_ADDRS) std::abort();
  if (p.record.home_relay.size() > MAX_RECORD_RELAY_URL) std::abort();

  AddressRecord mine = p.record;
  mine.id = f.id;
  auto signed_bytes = sign_address_record(mine, f.seed);
  if (!signed_bytes) std::abort();  // whatever parses can be signed
  const std::vector<uint8_t>& s = *signed_bytes;
  if (s.size() != size || s[0] != data[0]) std::abort();
  if (!std::equal(s.begin() + 33, s.end() - RECORD_SIGNATURE_SIZE, data + 33)) std::abort();
  auto again = parse_address_record(s);
  if (!again || again->record != mine) std::abort();

  const uint64_t ts = mine.timestamp_ms;
  expect_fault(s, f.id, ts, RecordFault::none);
  expect_fault(s, f.other, ts, RecordFault::wrong_id);
  if (ts <= UINT64_MAX - RECORD_MAX_AGE_MS - 1) expect_fault(s, f.id, ts + RECORD_MAX_AGE_MS + 1, RecordFault::stale);
  if (ts > RECORD_MAX_FUTURE_MS) expect_fault(s, f.id, ts - RECORD_MAX_FUTURE_MS - 1, RecordFault::future);
  std::vector<uint8_t> forged = s;
  forged[forged.size() - 1] ^= 0x01;
  expect_fault(forged, f.id, ts, RecordFault::bad_signature);
  forged = s;
  forged[2] ^= 0x01;  // now names some other endpoint
  expect_fault(forged, f.id, ts, RecordFault::wrong_id);
  forged = s;
  forged[40] ^= 0x01;  // the time stamp's last byte
  expect_fault(forged, f.id, ts, RecordFault::bad_signature);
  return 0;
}
