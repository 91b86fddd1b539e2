// The pairing code: the host's endpoint address and a single-use invite, as
// one line of text "quorvels://connect/endpoint/<ticket>?invite=<hex>".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/endpoint.hpp"
#include "platform/error.hpp"

namespace quorvels {

struct Pairing {
  EndpointAddr addr;
  std::array<uint8_t, 32> invite{};

  // The pairing code text. Cannot fail.
  static std::string encode(const Pairing& pairing);
  // Parses a pairing code (already trimmed by the caller).
  static Result<Pairing> parse(std::string_view text);
};

}  // namespace quorvels
