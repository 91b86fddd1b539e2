// Fuzz target: the readers of the host state file and the client key file,
// which a user (or a broken disk) may have edited. A document that reads must
// read back the same after writing it in the canonical layout; a key text
// that decodes must be 64 hexadecimal digits.
//
// The first byte picks the reader: even for host.json, odd for a client key.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/state_files.hpp"

using namespace quorvels;

namespace {

void check_key(std::string_view text) {
  auto key = decode_secret(text);
  if (!key.ok()) return;
  if (text.size() != 64) std::abort();
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto state = parse_host_state(text);
    if (!state.ok()) return 0;
    auto again = parse_host_state(serialize(*state));
    if (!again.ok() || again->secret_key != state->secret_key || again->peers != state->peers) std::abort();
    check_key(state->secret_key);
  } else {
    auto state = parse_client_state(text);
    if (!state.ok()) return 0;
    auto again = parse_client_state(serialize(*state));
    if (!again.ok() || again->secret_key != state->secret_key) std::abort();
    check_key(state->secret_key);
  }
  return 0;
}
