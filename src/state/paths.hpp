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

// The file that `path` stands for: `path` itself, or, when its final
// component is a symbolic link, the end of that link's chain (a relative
// link is read from the link's own directory). The target need not exist.
// Fails on a chain of more than 40 links (the operating system's "Too many
// levels of symbolic links", without context) and on links that cannot be
// inspected or read (naming them).
Result<std::string> resolve_final_link(const std::string& path);

// Creates the directories above `file` that are missing, each owner-only
// (0700) whatever the file-creation mask; directories that are already there
// keep their mode. Fails with "failed to create <parent>" and the cause.
Status create_parent_directories(const std::string& file);

// Replaces the file that `path` stands for (resolve_final_link) by `contents`
// and a line feed: parents created, an owner-only temporary sibling of the
// target written exclusively, flushed to storage, then renamed over the
// target, so that a symbolic link at `path` stays a link. The target is
// never left half-written. A temporary file already under this process's
// name is a leftover of an earlier process with the same id (the caller
// holds the state file's lock) and is removed first.
Status write_private(const std::string& path, std::string_view contents);

}  // namespace quorvels
