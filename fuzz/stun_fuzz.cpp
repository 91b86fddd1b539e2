// Fuzz target: the STUN binding request and response readers, which see any
// UDP datagram that reaches the relay's STUN port or an endpoint's socket. A
// request that parses must give its transaction id back; a response that
// parses must give an address that survives encoding and parsing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "relayproto/stun.hpp"

using namespace quorvels;
using namespace quorvels::relayproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> message(data, size);
  if (auto txid = parse_stun_binding_request(message)) {
    if (size < STUN_HEADER_SIZE || std::memcmp(txid->data(), data + 8, txid->size()) != 0) std::abort();
    if (parse_stun_binding_request(encode_stun_binding_request(*txid)) != txid) std::abort();
  }
  // The response reader only looks inside a message for the transaction id
  // it expects; take that from the message so the attributes are reached.
  StunTransactionId txid{};
  if (size >= STUN_HEADER_SIZE) std::memcpy(txid.data(), data + 8, txid.size());
  if (auto addr = parse_stun_binding_response(message, txid)) {
    auto encoded = encode_stun_binding_response(txid, *addr);
    auto again = parse_stun_binding_response(encoded, txid);
    if (!again) std::abort();
    // An IPv4-mapped IPv6 address is answered as IPv4.
    static constexpr uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    SocketAddr want = *addr;
    if (want.v6 && std::memcmp(want.ip.data(), v4_mapped, 12) == 0) {
      want = SocketAddr::v4_addr({want.ip[12], want.ip[13], want.ip[14], want.ip[15]}, want.port);
    }
    if (*again != want) std::abort();
    StunTransactionId other = txid;
    other[0] ^= 1;
    if (parse_stun_binding_response(encoded, other)) std::abort();
  }
  return 0;
}
