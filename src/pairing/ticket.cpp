#include "pairing/ticket.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base32.hpp"
#include "platform/byte_reader.hpp"
#include "platform/url.hpp"
#include "platform/varint.hpp"

namespace quorvels {

namespace {

// These numbers are written into tickets, so changing one makes existing tickets unreadable or
// gives them another meaning.
constexpr uint64_t FORMAT = 0;
constexpr uint64_t KIND_RELAY = 0;
constexpr uint64_t KIND_IP = 1;
constexpr uint64_t KIND_CUSTOM = 2;
constexpr uint64_t FAMILY_V4 = 0;
constexpr uint64_t FAMILY_V6 = 1;
constexpr uint64_t FORM_SHORT = 0;
constexpr uint64_t FORM_LONG = 1;
constexpr size_t SHORT_FIELD = 30;

void append_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_addr(std::vector<uint8_t>& out, const RelayUrl& relay) {
  varint_append(out, KIND_RELAY);
  // Counts bytes, not characters, because the reader takes exactly this many bytes back.
  varint_append(out, relay.url.size());
  out.insert(out.end(), relay.url.begin(), relay.url.end());
}

void append_addr(std::vector<uint8_t>& out, const SocketAddr& ip) {
  varint_append(out, KIND_IP);
  varint_append(out, ip.v6 ? FAMILY_V6 : FAMILY_V4);
  // An IPv4 address uses only the first 4 bytes of the array; writing more would make the reader
  // take address bytes for the port.
  append_bytes(out, std::span(ip.ip).first(ip.v6 ? 16 : 4));
  varint_append(out, ip.port);
}

void append_addr(std::vector<uint8_t>& out, const CustomAddr& custom) {
  varint_append(out, KIND_CUSTOM);
  varint_append(out, custom.transport_id);
  // Data of exactly 30 bytes still fits the short form. An address read in the long form keeps
  // that form even when its data would fit here.
  if (!custom.long_form && custom.data.size() <= SHORT_FIELD) {
    varint_append(out, FORM_SHORT);
    out.push_back(static_cast<uint8_t>(custom.data.size()));
    append_bytes(out, custom.data);
    // Pads with zeros to the full field, because the reader takes 30 bytes whatever the length
    // says: 5 data bytes are followed by 25 zeros.
    out.resize(out.size() + SHORT_FIELD - custom.data.size(), 0);
  } else {
    varint_append(out, FORM_LONG);
    varint_append(out, custom.data.size());
    append_bytes(out, custom.data);
  }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // 0xC0 and 0xC1 are left out because they could only start overlong forms of values below
      // 0x80.
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After 0xE0 a second byte below 0xA0 is overlong. After 0xED one above 0x9F gives a
      // surrogate: ED A0 80 would be U+D800.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // After 0xF0 a second byte below 0x90 is overlong. After 0xF4 one above 0x8F passes the
      // limit: F4 90 80 80 would be U+110000.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Guards the indexing below, which is unchecked. The subtraction cannot wrap because i is less
    // than s.size() here.
    if (s.size() - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Reads fields from the front of the ticket bytes; every read checks what is
// left before taking anything.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  Result<uint64_t> varint(unsigned bits, std::string_view what) {
    auto r = varint_decode(bytes_.rest(), bits);
    if (!r.ok()) return std::move(r).error().context(fmt::format("invalid {}", what));
    (void)bytes_.take(r->length);
    return r->value;
  }

  Result<std::span<const uint8_t>> take(uint64_t n, std::string_view what) {
    if (n > bytes_.left()) {
      return Error(fmt::format("{} needs {} bytes but only {} remain", what, n, bytes_.left()));
    }
    return *bytes_.take(static_cast<size_t>(n));
  }

 private:
  ByteReader bytes_;
};

Result<RelayUrl> read_relay(Reader& in) {
  QR_TRY(uint64_t length, in.varint(64, "relay URL length"));
  QR_TRY(auto text, in.take(length, "relay URL"));
  if (!is_utf8(text)) return Error("relay URL is not valid UTF-8");
  auto url = parse_url(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!url.ok()) return std::move(url).error().context("relay URL is not a valid URL");
  // Keeps the parser's rendering of the URL rather than the received bytes, so encoding the
  // address again may give a different ticket.
  return RelayUrl{url->href()};
}

Result<SocketAddr> read_ip(Reader& in) {
  QR_TRY(uint64_t family, in.varint(32, "IP family"));
  if (family == FAMILY_V4) {
    QR_TRY(auto bytes, in.take(4, "IPv4 address"));
    // The 16-bit limit refuses ports above 65535, so the cast below loses nothing.
    QR_TRY(uint64_t port, in.varint(16, "port"));
    std::array<uint8_t, 4> a;
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return SocketAddr::v4_addr(a, static_cast<uint16_t>(port));
  }
  if (family == FAMILY_V6) {
    QR_TRY(auto bytes, in.take(16, "IPv6 address"));
    QR_TRY(uint64_t port, in.varint(16, "port"));
    std::array<uint8_t, 16> a;
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return SocketAddr::v6_addr(a, static_cast<uint16_t>(port));
  }
  return Error(fmt::format("unknown IP family {}", family));
}

Result<CustomAddr> read_custom(Reader& in) {
  CustomAddr custom;
  QR_TRY(custom.transport_id, in.varint(64, "custom transport id"));
  QR_TRY(uint64_t form, in.varint(32, "custom data form"));
  if (form == FORM_SHORT) {
    QR_TRY(auto length, in.take(1, "custom data length"));
    const size_t n = length[0];
    // One byte can claim up to 255, so n is checked before it bounds the copy out of the 30-byte
    // field.
    if (n > SHORT_FIELD) return Error(fmt::format("custom data length {} exceeds {}", n, SHORT_FIELD));
    // Takes the whole field even when n is smaller, so that the next address starts in the right
    // place; the padding is dropped whatever it holds.
    QR_TRY(auto field, in.take(SHORT_FIELD, "custom data"));
    custom.data.assign(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(n));
  } else if (form == FORM_LONG) {
    QR_TRY(uint64_t length, in.varint(64, "custom data length"));
    QR_TRY(auto data, in.take(length, "custom data"));
    custom.long_form = true;
    custom.data.assign(data.begin(), data.end());
  } else {
    return Error(fmt::format("unknown custom data form {}", form));
  }
  return custom;
}

// Reads one address into `addrs`, where an exact duplicate is dropped.
Status read_addr(Reader& in, std::set<TransportAddr>& addrs) {
  QR_TRY(uint64_t kind, in.varint(32, "address kind"));
  switch (kind) {
    case KIND_RELAY: {
      QR_TRY(RelayUrl relay, read_relay(in));
      addrs.emplace(std::move(relay));
      return {};
    }
    case KIND_IP: {
      QR_TRY(SocketAddr ip, read_ip(in));
      addrs.emplace(ip);
      return {};
    }
    case KIND_CUSTOM: {
      QR_TRY(CustomAddr custom, read_custom(in));
      addrs.emplace(std::move(custom));
      return {};
    }
    default:
      return Error(fmt::format("unknown address kind {}", kind));
  }
}

}  // namespace

std::vector<uint8_t> encode_ticket_bytes(const EndpointAddr& addr) {
  std::vector<uint8_t> out;
  varint_append(out, FORMAT);
  append_bytes(out, addr.id.bytes);
  varint_append(out, addr.addrs.size());
  for (const auto& a : addr.addrs) {
    std::visit([&](const auto& x) { append_addr(out, x); }, a);
  }
  return out;
}

Result<EndpointAddr> decode_ticket_bytes(std::span<const uint8_t> bytes) {
  Reader in(bytes);
  QR_TRY(uint64_t format, in.varint(32, "ticket format"));
  if (format != FORMAT) return Error(fmt::format("unsupported ticket format {}", format));
  EndpointAddr addr;
  QR_TRY(auto id, in.take(32, "endpoint id"));
  std::copy(id.begin(), id.end(), addr.id.bytes.begin());
  if (!addr.id.is_valid_point()) return Error("endpoint id is not a valid Ed25519 public key");
  QR_TRY(uint64_t count, in.varint(64, "address count"));
  // Every address takes at least two bytes, so a false count runs out of
  // input after at most half the input's size in rounds.
  for (uint64_t i = 0; i < count; ++i) {
    auto read = read_addr(in, addr.addrs);
    if (!read.ok()) {
      // Counts from one for the reader of the message: a failure at i = 0 with count 3 says "1 of
      // 3".
      return std::move(read).error().context(fmt::format("invalid transport address {} of {}", i + 1, count));
    }
  }
  return addr;
}

std::string encode_ticket_text(const EndpointAddr& addr) {
  return std::string(TICKET_KIND) + base32_encode(encode_ticket_bytes(addr));
}

Result<EndpointAddr> decode_ticket_text(std::string_view text) {
  // The kind word must match in lower case, although the base32 body after it may use either case.
  if (!text.starts_with(TICKET_KIND)) return Error("not an endpoint ticket");
  auto bytes = base32_decode(text.substr(TICKET_KIND.size()));
  if (!bytes.ok()) return std::move(bytes).error().context("ticket is not valid base32");
  auto addr = decode_ticket_bytes(*bytes);
  if (!addr.ok()) return std::move(addr).error().context("ticket contents are invalid");
  return addr;
}

}  // namespace quorvels
