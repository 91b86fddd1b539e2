// The host's access decision: which endpoints may use the App Server.
//
// An endpoint is accepted when its id text is in the host state's peer list,
// or when it presents the pending invite, which admits exactly one new
// endpoint per run. Accepting a new endpoint writes the host state file first
// and changes memory only once the write has succeeded.
//
//   invite pending --(new endpoint, right invite, write ok)--> invite used
//
// Not thread-safe: the host keeps its one HostAccess behind an asynchronous
// mutex and makes exactly one call per lock. Called on the event loop, the
// state file write hands the loop to a stand-in thread for its duration
// (block_in_place), so that a pairing never stalls the streams being served.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"
#include "state/state_files.hpp"

namespace quorvels {

class HostAccess {
 public:
  // `path` is the host state file in use, `state` what was last written to
  // it, and `invite` the invite of this run's pairing code.
  HostAccess(std::string path, HostState state, const std::array<uint8_t, 32>& invite);
  HostAccess(const HostAccess&) = delete;
  HostAccess& operator=(const HostAccess&) = delete;
  // Wipes a still-pending invite from memory.
  ~HostAccess();

  // Whether `id` may open a connection at all: any endpoint while the invite
  // is pending, afterwards only known peers. Reads only.
  bool can_attempt(const EndpointId& id) const;

  // Whether `id`, presenting `presented` in its stream handshake, may use the
  // App Server. A known peer is accepted without looking at the invite. A new
  // endpoint with the pending invite (compared in constant time) is appended
  // to the peer list, which is written to the state file before anything in
  // memory changes; then the invite is used up. The write's error is given
  // unchanged, leaving the invite pending and memory as it was.
  Result<bool> authorize(const EndpointId& id, const std::array<uint8_t, 32>& presented);

  // The state file this access control writes.
  const std::string& path() const { return path_; }
  // The host state as last written by this process (or as loaded).
  const HostState& state() const { return state_; }
  // True until a new endpoint has been accepted.
  bool invite_pending() const { return invite_.has_value(); }

  // A diagnostic description: the path, the peer count and whether the
  // invite is pending. Never the secret key text or the invite bytes.
  std::string describe() const;

 private:
  bool is_peer(const std::string& id_text) const;

  std::string path_;
  HostState state_;
  std::optional<std::array<uint8_t, 32>> invite_;
};

// Streams describe(), so test and log output cannot show secrets.
std::ostream& operator<<(std::ostream& out, const HostAccess& access);

}  // namespace quorvels
