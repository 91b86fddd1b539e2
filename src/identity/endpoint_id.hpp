// Endpoint ids and endpoint addresses: how one overlay endpoint is named and
// where it can be reached.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels {

// The 32-byte Ed25519 public key of an overlay endpoint.
struct EndpointId {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits: the form used in files, logs and JSON.
  std::string to_text() const;
  // Parses the text form (either case); fails on anything else.
  static Result<EndpointId> from_text(std::string_view text);
  // True when the 32 bytes decompress to a point of the Ed25519 curve.
  bool is_valid_point() const;

  auto operator<=>(const EndpointId&) const = default;
};

// A relay server URL in its serialised (normalised) form.
struct RelayUrl {
  std::string url;
  auto operator<=>(const RelayUrl&) const = default;
};

// A transport address of a kind this system does not produce but carries.
struct CustomAddr {
  uint64_t transport_id = 0;
  bool long_form = false;  // short form (at most 30 bytes) sorts first
  std::vector<uint8_t> data;
  auto operator<=>(const CustomAddr&) const = default;
};

// Relay URLs first, then IP socket addresses, then custom addresses.
using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

// An endpoint id and the ordered set of places where it can be reached.
struct EndpointAddr {
  EndpointId id;
  std::set<TransportAddr> addrs;

  std::vector<RelayUrl> relay_urls() const;
  std::vector<SocketAddr> direct_addrs() const;

  bool operator==(const EndpointAddr&) const = default;
};

// The Ed25519 public key (endpoint id) of a 32-byte secret key seed.
EndpointId public_key_of(const std::array<uint8_t, 32>& secret_seed);

}  // namespace quorvels
