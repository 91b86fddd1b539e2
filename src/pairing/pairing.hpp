// The pairing code: the host's endpoint address and a single-use invite, as
// one line of text "quorvels://connect/endpoint/<ticket>?invite=<hex>".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"

namespace quorvels {

struct Pairing {
  EndpointAddr addr;
  std::array<uint8_t, 32> invite{};

  // The pairing code text: the prefix, the lower-case base32 ticket body,
  // "?invite=" and 64 lower-case hexadecimal digits. Cannot fail.
  static std::string encode(const Pairing& pairing);
  // Parses a pairing code (already trimmed by the caller). The error's
  // outermost message is one of: "pairing code is not a valid URL", "pairing
  // code must start with quorvels://connect/", "pairing endpoint must use
  // endpoint/<ticket>", "pairing endpoint is invalid", "pairing code has no
  // invite", "pairing invite is invalid", "pairing invite must be 32 bytes";
  // checked in that order.
  static Result<Pairing> parse(std::string_view text);
};

}  // namespace quorvels
