// The host state file and the client key files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "identity/secret_key.hpp"
#include "platform/error.hpp"

namespace quorvels {

// The contents of host.json. The key text is kept exactly as read.
struct HostState {
  std::string secret_key;
  std::vector<std::string> peers;
};

// The contents of a client key file.
struct ClientState {
  std::string secret_key;
};

// The canonical layout, without the final line feed (write_private adds it).
std::string serialize(const HostState& state);
std::string serialize(const ClientState& state);

// Readers: any white space and member order; unknown members ignored;
// duplicated members, wrong types and trailing garbage refused. The error is
// the reader's message, without context.
Result<HostState> parse_host_state(std::string_view json);
Result<ClientState> parse_client_state(std::string_view json);

// Decodes a stored key: hexadecimal of either case, exactly 32 bytes.
Result<SecretKey> decode_secret(std::string_view text);

// 32 bytes from the operating system's cryptographically secure generator.
std::array<uint8_t, 32> random_bytes();

struct LoadedHostState {
  SecretKey key;
  HostState state;
};

// Loads host.json or creates a new identity, and always writes the state back
// in its canonical layout (with an empty peer list when `reset_peers`). A key
// that cannot be decoded is never overwritten. Both loaders refuse at once,
// with "failed to read <path>", anything at `path` but a regular file of at
// most 16 MiB: a FIFO is not waited on and a device is not read.
Result<LoadedHostState> load_or_create_host_state(const std::string& path, bool reset_peers);

// Loads a client key file, or creates one with a new key. Never rewritten.
Result<SecretKey> load_or_create_client_key(const std::string& path);

}  // namespace quorvels
