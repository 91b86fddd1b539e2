/*
 * Derives the public key once at construction and wipes the seed on destruction.
 */
#include "identity/secret_key.hpp"

#include <sodium.h>

namespace quorvels {

SecretKey::SecretKey(const std::array<uint8_t, 32>& seed) : seed_(seed), public_key_(public_key_of(seed)) {}

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

}  // namespace quorvels
