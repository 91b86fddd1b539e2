// The secret half of an endpoint's identity.
#pragma once

#include <array>
#include <cstdint>

#include "identity/endpoint_id.hpp"

namespace quorvels {

// An Ed25519 key pair built from its 32-byte seed. Never printed.
class SecretKey {
 public:
  explicit SecretKey(const std::array<uint8_t, 32>& seed);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const std::array<uint8_t, 32>& seed() const { return seed_; }
  const EndpointId& public_key() const { return public_key_; }

 private:
  std::array<uint8_t, 32> seed_;
  EndpointId public_key_;
};

}  // namespace quorvels
