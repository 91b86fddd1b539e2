#include "overlay/quic/close_reason.hpp"

#include <fmt/format.h>

namespace quorvels::overlay {

std::string CloseReason::to_string() const {
  switch (kind) {
    case Kind::closed_by_peer:
      return reason.empty() ? fmt::format("closed by peer with code {}", code)
                            : fmt::format("closed by peer with code {}: {}", code, reason);
    case Kind::closed_locally:
      return reason.empty() ? fmt::format("closed locally with code {}", code)
                            : fmt::format("closed locally with code {}: {}", code, reason);
    case Kind::transport_error: {
      std::string who = by_peer ? "peer reported connection error" : "connection error";
      return reason.empty() ? fmt::format("{} 0x{:x}", who, code) : fmt::format("{} 0x{:x}: {}", who, code, reason);
    }
    case Kind::timed_out:
      return "connection timed out";
    case Kind::reset:
      return "connection reset by peer";
  }
  return "connection closed";
}

}  // namespace quorvels::overlay
