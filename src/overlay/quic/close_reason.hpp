// Why an overlay connection ended, as the connection's owner sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace quorvels::overlay {

struct CloseReason {
  enum class Kind {
    // The peer closed with an application code and reason.
    closed_by_peer,
    // This side closed with an application code and reason (close(), or the
    // endpoint shutting down).
    closed_locally,
    // A QUIC or TLS protocol failure, detected here or reported by the peer.
    transport_error,
    // Nothing was heard from the peer within the idle or handshake time-out.
    timed_out,
    // The peer answered with a stateless reset: it no longer knows the connection.
    reset,
  };

  Kind kind = Kind::closed_locally;
  // Application code for the two close kinds, QUIC transport code for
  // transport_error (0x100 + alert for TLS alerts), otherwise 0.
  uint64_t code = 0;
  // The reason text carried by the close, or a description of the failure.
  std::string reason;
  // For transport_error: true when the peer reported it.
  bool by_peer = false;
  // The kind of the error that to_error gives.
  ErrorKind error_kind = ErrorKind::other;

  // One line such as "closed by peer with code 1: endpoint is not paired".
  std::string to_string() const;
  // The same text as an error value.
  Error to_error() const { return Error(to_string()).with_kind(error_kind); }

  bool operator==(const CloseReason&) const = default;
};

// Where a connection keeps why it ended, shared with its public handles so
// that they can still tell once the connection itself is gone.
class Ending {
 public:
  const std::optional<CloseReason>& get() const { return reason_; }
  // Keeps the first reason given; returns the one kept.
  const CloseReason& set(CloseReason reason) {
    if (!reason_) reason_ = std::move(reason);
    return *reason_;
  }
  // Sets `reason` unless one is there; true when it was set.
  bool set_first(CloseReason reason) {
    if (reason_) return false;
    reason_ = std::move(reason);
    return true;
  }

 private:
  std::optional<CloseReason> reason_;
};

}  // namespace quorvels::overlay
