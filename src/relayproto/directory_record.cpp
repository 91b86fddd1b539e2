/*
 * Signs and checks two kinds of Ed25519 statements: binary address records, and one-line text
 * proofs that accompany a lookup. sign_address_record writes the fields in a fixed order and
 * appends a signature over a context string plus those bytes; parse_address_record reads the same
 * order back without judging the signature. check_address_record builds on the parser and adds the
 * id, signature and time checks, and open_address_record reduces its verdict to a plain Result.
 * Lookup proofs follow the same pattern, with lookup_message giving signer and checker identical
 * bytes.
 */
#include "relayproto/directory_record.hpp"

#include "platform/byte_reader.hpp"
#include "platform/bytes.hpp"
#include "platform/hex.hpp"

#include <sodium.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quorvels::relayproto {

namespace {

// Comes to 42 bytes. The address count byte is not included, which is why the size check in
// parse_address_record adds 1.
constexpr size_t FIXED_HEAD = 1 + 32 + 8 + 1;  // version, id, time stamp, URL length

// Bytes from 0x80 up are refused whether char is signed or not: as negative values they fail the
// first test, as positive ones the second. The scheme must be in lower case. An empty string fails
// too, so callers test for that first.
bool printable_url(std::string_view url) {
  for (char c : url) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return url.starts_with("http://") || url.starts_with("https://");
}

// A cursor over the record bytes that refuses to read past the end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t left() const { return bytes_.left(); }
  size_t pos() const { return bytes_.pos(); }

  // The caller's field name goes into the error, so a cut-off record tells where it ended.
  Result<std::span<const uint8_t>> take(size_t n, std::string_view what) {
    auto out = bytes_.take(n);
    if (!out) return Error(fmt::format("truncated record: {} missing", what));
    return *out;
  }
  Result<uint8_t> u8(std::string_view what) {
    QR_TRY(auto b, take(1, what));
    return b[0];
  }

 private:
  ByteReader bytes_;
};

CheckedRecord refused(RecordFault fault, std::string reason) {
  CheckedRecord c;
  c.fault = fault;
  c.reason = std::move(reason);
  return c;
}

}  // namespace

EndpointAddr AddressRecord::to_endpoint_addr() const {
  EndpointAddr a;
  a.id = id;
  // An empty string stands for a record without a home relay.
  if (!home_relay.empty()) a.addrs.insert(RelayUrl{home_relay});
  for (const auto& d : direct_addrs) a.addrs.insert(d);
  return a;
}

std::string_view record_fault_name(RecordFault fault) {
  switch (fault) {
    case RecordFault::none: return "none";
    case RecordFault::oversize: return "oversize";
    case RecordFault::malformed: return "malformed";
    case RecordFault::wrong_id: return "wrong_id";
    case RecordFault::bad_signature: return "bad_signature";
    case RecordFault::stale: return "stale";
    case RecordFault::future: return "future";
  }
  return "unknown";
}

// The URL and address count are checked before the secret key is derived, so those early returns
// have nothing to wipe. Each return after that point has to clear sk first.
Result<std::vector<uint8_t>> sign_address_record(const AddressRecord& record,
                                                 const std::array<uint8_t, 32>& secret_seed) {
  if (record.home_relay.size() > MAX_RECORD_RELAY_URL) {
    return Error(fmt::format("home relay URL longer than {} bytes", MAX_RECORD_RELAY_URL));
  }
  if (!record.home_relay.empty() && !printable_url(record.home_relay)) {
    return Error("home relay URL is not a printable http or https URL");
  }
  if (record.direct_addrs.size() > MAX_RECORD_DIRECT_ADDRS) {
    return Error(fmt::format("more than {} direct addresses", MAX_RECORD_DIRECT_ADDRS));
  }
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret_seed.data());
  // Checkers verify with the id inside the record as the public key, so a record signed by any
  // other key would be refused everywhere.
  if (pk != record.id.bytes) {
    sodium_memzero(sk.data(), sk.size());
    return Error("the record's endpoint id is not the signing key's");
  }

  std::vector<uint8_t> out;
  out.reserve(MAX_RECORD_SIZE);
  out.push_back(RECORD_VERSION);
  out.insert(out.end(), record.id.bytes.begin(), record.id.bytes.end());
  put_u64(out, record.timestamp_ms);
  // The length has one byte, so the cast keeps the value only while MAX_RECORD_RELAY_URL is at
  // most 255. The address count below depends on its own limit in the same way.
  out.push_back(static_cast<uint8_t>(record.home_relay.size()));
  out.insert(out.end(), record.home_relay.begin(), record.home_relay.end());
  out.push_back(static_cast<uint8_t>(record.direct_addrs.size()));
  for (const auto& a : record.direct_addrs) {
    if (a.port == 0) {
      sodium_memzero(sk.data(), sk.size());
      return Error(fmt::format("direct address {} has port 0", a.to_string()));
    }
    // The family byte tells the parser how many address bytes follow. An IPv4 entry takes 1 + 4 +
    // 2 = 7 bytes, an IPv6 entry 1 + 16 + 2 = 19.
    out.push_back(a.v6 ? 6 : 4);
    out.insert(out.end(), a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4));
    put_u16(out, a.port);
  }

  // The context string is signed but not stored in the record. The checker has to prepend the same
  // one, and a signature made under a different context does not verify.
  std::vector<uint8_t> message(RECORD_SIGNING_CONTEXT.begin(), RECORD_SIGNING_CONTEXT.end());
  message.insert(message.end(), out.begin(), out.end());
  std::array<uint8_t, RECORD_SIGNATURE_SIZE> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  out.insert(out.end(), sig.begin(), sig.end());
  // The field limits above keep every record well under MAX_RECORD_SIZE.
  return out;
}

// Checks form only; the contents are unproven until the signature has been verified. The returned
// body is a view into bytes, so the caller's buffer has to outlive it.
Result<ParsedRecord> parse_address_record(std::span<const uint8_t> bytes) {
  if (bytes.size() > MAX_RECORD_SIZE) {
    return Error(fmt::format("record of {} bytes, at most {}", bytes.size(), MAX_RECORD_SIZE));
  }
  if (bytes.size() < FIXED_HEAD + 1 + RECORD_SIGNATURE_SIZE) {
    if (bytes.empty()) return Error("empty record");
    // A short input with another version byte is reported as an unsupported version rather than as
    // truncated, since this layout's minimum size says nothing about other versions.
    if (bytes[0] != RECORD_VERSION) return Error(fmt::format("unsupported record version {}", bytes[0]));
    return Error(fmt::format("truncated record: {} bytes", bytes.size()));
  }
  Reader r(bytes);
  ParsedRecord p;
  QR_TRY(uint8_t version, r.u8("version"));
  if (version != RECORD_VERSION) return Error(fmt::format("unsupported record version {}", version));
  QR_TRY(auto id, r.take(32, "endpoint id"));
  std::memcpy(p.record.id.bytes.data(), id.data(), 32);
  QR_TRY(auto ts, r.take(8, "time stamp"));
  p.record.timestamp_ms = get_u64(ts.data());
  QR_TRY(uint8_t url_len, r.u8("relay URL length"));
  QR_TRY(auto url, r.take(url_len, "relay URL"));
  p.record.home_relay.assign(url.begin(), url.end());
  if (!p.record.home_relay.empty() && !printable_url(p.record.home_relay)) {
    return Error("home relay URL is not a printable http or https URL");
  }
  QR_TRY(uint8_t count, r.u8("address count"));
  if (count > MAX_RECORD_DIRECT_ADDRS) {
    return Error(fmt::format("{} direct addresses, at most {}", count, MAX_RECORD_DIRECT_ADDRS));
  }
  p.record.direct_addrs.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    QR_TRY(uint8_t family, r.u8("address family"));
    if (family != 4 && family != 6) return Error(fmt::format("direct address {} has unknown family {}", i, family));
    const size_t ip_len = family == 6 ? 16 : 4;
    QR_TRY(auto ip, r.take(ip_len + 2, "direct address"));
    SocketAddr a;
    a.v6 = family == 6;
    std::memcpy(a.ip.data(), ip.data(), ip_len);
    a.port = get_u16(ip.data() + ip_len);
    if (a.port == 0) return Error(fmt::format("direct address {} has port 0", i));
    p.record.direct_addrs.push_back(a);
  }
  // Taken before the signature is read, so that it marks the end of the signed part.
  const size_t body_len = r.pos();
  QR_TRY(auto sig, r.take(RECORD_SIGNATURE_SIZE, "signature"));
  // The signature does not cover anything behind it, so extra bytes make the record invalid
  // instead of being ignored.
  if (r.left() != 0) return Error(fmt::format("{} bytes after the signature", r.left()));
  std::memcpy(p.signature.data(), sig.data(), sig.size());
  p.body = bytes.first(body_len);
  return p;
}

CheckedRecord check_address_record(std::span<const uint8_t> bytes, const EndpointId& expected_id, uint64_t now_ms,
                                   const RecordTimeLimits& limits) {
  // The parser has the same limit, but there the error would be reported as malformed instead of
  // oversize.
  if (bytes.size() > MAX_RECORD_SIZE) {
    return refused(RecordFault::oversize,
                   fmt::format("record of {} bytes, at most {}", bytes.size(), MAX_RECORD_SIZE));
  }
  auto parsed = parse_address_record(bytes);
  if (!parsed) return refused(RecordFault::malformed, parsed.error().message());
  const AddressRecord& rec = parsed->record;
  // The signature is verified below with the record's own id as key. Together the two checks show
  // that the expected endpoint signed it; the signature alone would accept a record from any
  // endpoint.
  if (rec.id != expected_id) {
    return refused(RecordFault::wrong_id, fmt::format("record is for endpoint {}, not {}", rec.id.to_text(),
                                                      expected_id.to_text()));
  }
  std::vector<uint8_t> message(RECORD_SIGNING_CONTEXT.begin(), RECORD_SIGNING_CONTEXT.end());
  message.insert(message.end(), parsed->body.begin(), parsed->body.end());
  if (crypto_sign_verify_detached(parsed->signature.data(), message.data(), message.size(), rec.id.bytes.data()) !=
      0) {
    return refused(RecordFault::bad_signature, "record signature does not verify");
  }
  // The first comparison keeps the unsigned subtraction from wrapping when the stamp lies ahead.
  // With a maximum age of 60000 ms, a record exactly 60000 ms old passes and one of 60500 ms is
  // refused, though the message rounds that down to 60 s.
  if (now_ms > rec.timestamp_ms && now_ms - rec.timestamp_ms > limits.max_age_ms) {
    return refused(RecordFault::stale, fmt::format("record time stamp is {} s old, at most {} s",
                                                   (now_ms - rec.timestamp_ms) / 1000, limits.max_age_ms / 1000));
  }
  if (rec.timestamp_ms > now_ms && rec.timestamp_ms - now_ms > limits.max_future_ms) {
    return refused(RecordFault::future, fmt::format("record time stamp is {} s ahead, at most {} s",
                                                    (rec.timestamp_ms - now_ms) / 1000, limits.max_future_ms / 1000));
  }
  CheckedRecord ok;
  ok.record = std::move(parsed->record);
  return ok;
}

// Keeps only the reason text; callers that need to tell the faults apart use check_address_record.
Result<AddressRecord> open_address_record(std::span<const uint8_t> bytes, const EndpointId& expected_id,
                                          uint64_t now_ms, const RecordTimeLimits& limits) {
  CheckedRecord c = check_address_record(bytes, expected_id, now_ms, limits);
  if (!c.ok()) return Error(std::move(c.reason));
  return std::move(c.record);
}


namespace {

// The bytes a lookup proof signs.
std::vector<uint8_t> lookup_message(const EndpointId& asker, const EndpointId& target, uint64_t timestamp_ms) {
  // Both ids are signed, so a proof made for one target does not verify for another. They have a
  // fixed length and need no separators.
  std::vector<uint8_t> m(LOOKUP_SIGNING_CONTEXT.begin(), LOOKUP_SIGNING_CONTEXT.end());
  m.insert(m.end(), asker.bytes.begin(), asker.bytes.end());
  m.insert(m.end(), target.bytes.begin(), target.bytes.end());
  put_u64(m, timestamp_ms);
  return m;
}

CheckedLookup lookup_refused(LookupFault fault, std::string reason) {
  CheckedLookup c;
  c.fault = fault;
  c.reason = std::move(reason);
  return c;
}

}  // namespace

std::string_view lookup_fault_name(LookupFault fault) {
  switch (fault) {
    case LookupFault::none: return "none";
    case LookupFault::missing: return "missing";
    case LookupFault::malformed: return "malformed";
    case LookupFault::bad_signature: return "bad_signature";
    case LookupFault::stale: return "stale";
    case LookupFault::future: return "future";
  }
  return "unknown";
}

// The asker's id is derived from the seed, so it cannot disagree with the signing key. The target
// is left out of the text, because the checker supplies the one being looked up.
std::string sign_lookup(const std::array<uint8_t, 32>& secret_seed, const EndpointId& target, uint64_t now_ms) {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret_seed.data());
  EndpointId asker;
  asker.bytes = pk;
  auto m = lookup_message(asker, target, now_ms);
  std::array<uint8_t, RECORD_SIGNATURE_SIZE> sig;
  crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return fmt::format("{} {} {}", asker.to_text(), now_ms, hex_encode(sig));
}

CheckedLookup check_lookup(std::string_view header, const EndpointId& target, uint64_t now_ms,
                           const RecordTimeLimits& limits) {
  if (header.empty()) return lookup_refused(LookupFault::missing, "lookup not signed by an endpoint");
  // Exactly three fields, one space apart.
  size_t first = header.find(' ');
  // Without a first space, second becomes npos as well and the next test refuses both cases. In "a
  // b c" the spaces are at 1 and 3, so the middle field is the one character at 2.
  size_t second = first == std::string_view::npos ? first : header.find(' ', first + 1);
  if (second == std::string_view::npos || header.find(' ', second + 1) != std::string_view::npos) {
    return lookup_refused(LookupFault::malformed, "lookup proof is not <id> <time> <signature>");
  }
  std::string_view id_text = header.substr(0, first);
  std::string_view ts_text = header.substr(first + 1, second - first - 1);
  std::string_view sig_text = header.substr(second + 1);
  auto asker = EndpointId::from_text(id_text);
  if (!asker) return lookup_refused(LookupFault::malformed, "lookup proof has a bad endpoint id");
  uint64_t ts = 0;
  auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
  // from_chars stops at the first character that is not a digit, so "12x" yields 12 without an
  // error; comparing end catches that. A number too large for 64 bits comes back through ec.
  if (ts_text.empty() || ec != std::errc() || end != ts_text.data() + ts_text.size()) {
    return lookup_refused(LookupFault::malformed, "lookup proof has a bad time stamp");
  }
  auto sig = hex_decode(sig_text);
  // The verify call gets only a pointer and reads a fixed number of bytes, so the length has to be
  // checked first.
  if (!sig || sig->size() != RECORD_SIGNATURE_SIZE) {
    return lookup_refused(LookupFault::malformed, "lookup proof has a bad signature field");
  }
  auto m = lookup_message(*asker, target, ts);
  // The key comes from the header itself, so success proves who is asking, not that this endpoint
  // may ask. The caller gets the id in asker to decide on.
  if (crypto_sign_verify_detached(sig->data(), m.data(), m.size(), asker->bytes.data()) != 0) {
    return lookup_refused(LookupFault::bad_signature, "lookup proof signature does not verify");
  }
  if (now_ms > ts && now_ms - ts > limits.max_age_ms) {
    return lookup_refused(LookupFault::stale, "lookup proof is too old");
  }
  // As with records, the bounds are inclusive: a proof exactly max_future_ms ahead still passes.
  if (ts > now_ms && ts - now_ms > limits.max_future_ms) {
    return lookup_refused(LookupFault::future, "lookup proof is dated too far ahead");
  }
  CheckedLookup ok;
  ok.asker = *asker;
  return ok;
}

}  // namespace quorvels::relayproto
