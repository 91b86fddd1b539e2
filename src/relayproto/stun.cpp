#include "relayproto/stun.hpp"

#include "platform/bytes.hpp"

#include <cstring>

namespace quorvels::relayproto {

namespace {

constexpr uint16_t BINDING_REQUEST = 0x0001;
constexpr uint16_t BINDING_SUCCESS = 0x0101;
constexpr uint16_t ATTR_XOR_MAPPED_ADDRESS = 0x0020;
constexpr uint8_t FAMILY_IPV4 = 0x01;
constexpr uint8_t FAMILY_IPV6 = 0x02;

// `length` counts the bytes after the header. The caller must append exactly that many, or
// check_header refuses the message.
std::vector<uint8_t> header(uint16_t type, uint16_t length, const StunTransactionId& txid) {
  std::vector<uint8_t> out;
  out.reserve(STUN_HEADER_SIZE + length);
  put_u16(out, type);
  put_u16(out, length);
  put_u32(out, STUN_MAGIC_COOKIE);
  out.insert(out.end(), txid.begin(), txid.end());
  return out;
}

// The header of a STUN message of `type` whose length field matches the
// message; nullopt otherwise.
std::optional<StunTransactionId> check_header(std::span<const uint8_t> m, uint16_t type) {
  if (m.size() < STUN_HEADER_SIZE) return std::nullopt;
  const uint8_t* p = m.data();
  if ((p[0] & 0xC0) != 0) return std::nullopt;  // the two leading zero bits of every STUN message
  if (get_u16(p) != type) return std::nullopt;
  uint16_t length = get_u16(p + 2);
  // Attributes are padded to four bytes, so a length of 6 cannot be right. The exact total also
  // refuses cut messages and trailing bytes.
  if (length % 4 != 0 || STUN_HEADER_SIZE + length != m.size()) return std::nullopt;
  if (get_u32(p + 4) != STUN_MAGIC_COOKIE) return std::nullopt;
  StunTransactionId txid;
  std::memcpy(txid.data(), p + 8, txid.size());
  return txid;
}

}  // namespace

bool is_stun_message(std::span<const uint8_t> message) {
  return message.size() >= STUN_HEADER_SIZE && (message[0] & 0xC0) == 0 &&
         get_u32(message.data() + 4) == STUN_MAGIC_COOKIE;
}

std::vector<uint8_t> encode_stun_binding_request(const StunTransactionId& txid) {
  return header(BINDING_REQUEST, 0, txid);
}

std::optional<StunTransactionId> parse_stun_binding_request(std::span<const uint8_t> message) {
  return check_header(message, BINDING_REQUEST);
}

std::vector<uint8_t> encode_stun_binding_response(const StunTransactionId& txid, const SocketAddr& mapped) {
  SocketAddr a = mapped;
  static constexpr uint8_t v4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (a.v6 && std::memcmp(a.ip.data(), v4_mapped_prefix, 12) == 0) {
    a = SocketAddr::v4_addr({a.ip[12], a.ip[13], a.ip[14], a.ip[15]}, a.port);
  }
  size_t addr_len = a.v6 ? 16 : 4;
  auto out = header(BINDING_SUCCESS, static_cast<uint16_t>(4 + 4 + addr_len), txid);
  put_u16(out, ATTR_XOR_MAPPED_ADDRESS);
  put_u16(out, static_cast<uint16_t>(4 + addr_len));
  out.push_back(0);
  out.push_back(a.v6 ? FAMILY_IPV6 : FAMILY_IPV4);
  // XORed with the cookie's upper half, 0x2112: port 0x1234 goes out as 0x3326, and the same XOR
  // in the parser restores it.
  put_u16(out, static_cast<uint16_t>(a.port ^ (STUN_MAGIC_COOKIE >> 16)));
  // The address is XORed with the cookie, then (IPv6) the transaction id:
  // exactly the header bytes 4..19.
  for (size_t i = 0; i < addr_len; ++i) out.push_back(a.ip[i] ^ out[4 + i]);
  return out;
}

std::optional<SocketAddr> parse_stun_binding_response(std::span<const uint8_t> message, const StunTransactionId& txid) {
  auto got = check_header(message, BINDING_SUCCESS);
  if (!got || *got != txid) return std::nullopt;
  const uint8_t* p = message.data();
  size_t pos = STUN_HEADER_SIZE;
  while (message.size() - pos >= 4) {
    uint16_t type = get_u16(p + pos);
    uint16_t len = get_u16(p + pos + 2);
    // `len` leaves out the padding: a value of 5 bytes takes up 8. The check that follows keeps
    // `pos` within the message, so the subtraction in the loop condition cannot wrap.
    size_t padded = (static_cast<size_t>(len) + 3) & ~size_t{3};
    if (message.size() - pos - 4 < padded) return std::nullopt;
    const uint8_t* v = p + pos + 4;
    if (type == ATTR_XOR_MAPPED_ADDRESS) {
      if (len < 4) return std::nullopt;
      uint16_t port = static_cast<uint16_t>(get_u16(v + 2) ^ (STUN_MAGIC_COOKIE >> 16));
      // Length 8 is the reserved byte, family, port and four address bytes. A family whose length
      // disagrees ends in nullopt, without trying later attributes.
      if (v[1] == FAMILY_IPV4 && len == 8) {
        std::array<uint8_t, 4> ip;
        for (size_t i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ p[4 + i];
        return SocketAddr::v4_addr(ip, port);
      }
      if (v[1] == FAMILY_IPV6 && len == 20) {
        std::array<uint8_t, 16> ip;
        for (size_t i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ p[4 + i];
        return SocketAddr::v6_addr(ip, port);
      }
      return std::nullopt;
    }
    pos += 4 + padded;
  }
  return std::nullopt;
}

}  // namespace quorvels::relayproto
