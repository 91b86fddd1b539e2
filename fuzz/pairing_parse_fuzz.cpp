// Fuzz target: Pairing::parse on arbitrary bytes. Any input must give a
// Pairing or one of the listed errors, without crashing, hanging or growing
// memory; a code that parses must survive encode and parse unchanged.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "pairing/pairing.hpp"

namespace {

const std::set<std::string, std::less<>> MESSAGES = {
    "pairing code is not a valid URL",
    "pairing code must start with quorvels://connect/",
    "pairing endpoint must use endpoint/<ticket>",
    "pairing endpoint is invalid",
    "pairing code has no invite",
    "pairing invite is invalid",
    "pairing invite must be 32 bytes",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quorvels::Pairing::parse(text);
  if (!parsed.ok()) {
    if (!MESSAGES.contains(parsed.error().message())) std::abort();
    return 0;
  }
  const std::string code = quorvels::Pairing::encode(*parsed);
  auto again = quorvels::Pairing::parse(code);
  if (!again.ok() || again->addr != parsed->addr || again->invite != parsed->invite) std::abort();
  if (quorvels::Pairing::encode(*again) != code) std::abort();
  return 0;
}
