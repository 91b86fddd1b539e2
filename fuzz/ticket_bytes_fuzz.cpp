// Fuzz target: the endpoint ticket byte decoder, reached directly so that the
// fuzzer works on the binary layout rather than through base32. Decoded
// addresses must encode and decode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pairing/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto addr = quorvels::decode_ticket_bytes(std::span<const uint8_t>(data, size));
  if (!addr.ok()) return 0;
  const auto bytes = quorvels::encode_ticket_bytes(*addr);
  auto again = quorvels::decode_ticket_bytes(bytes);
  if (!again.ok() || *again != *addr) std::abort();
  if (quorvels::encode_ticket_bytes(*again) != bytes) std::abort();
  return 0;
}
