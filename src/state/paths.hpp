// Where state lives by default and how state files are written.
#pragma once

#include <string>
#include <string_view>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"

namespace quorvels {

// The state root: $DATA_DIR/remote, else <home>/.merrowind/orvane/remote,
// where home is $HOME or the password database's entry for the real user.
// Fails with "home directory is unavailable".
Result<std::string> remote_root();

// <root>/host.json
Result<std::string> default_host_state_path();

// <root>/clients/<64 hex digits of the host id>.json; creates nothing.
Result<std::string> default_client_state_path(const EndpointId& host);

// Ordinary path joining: one "/" between base and component.
std::string join_path(std::string_view base, std::string_view component);

// The sibling through which `path` is replaced by process `pid`: the final
// extension replaced by "<pid>.tmp" ("host.json" -> "host.77.tmp",
// "state" -> "state.77.tmp").
std::string temporary_path(std::string_view path, long pid);

// Replaces the file at `path` by `contents` and a line feed: parents created,
// an owner-only temporary sibling written exclusively, flushed to storage,
// then renamed over the target. The target is never left half-written.
Status write_private(const std::string& path, std::string_view contents);

}  // namespace quorvels
