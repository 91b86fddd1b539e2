#include "pairing/host_access.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "platform/runtime.hpp"
#include "state/paths.hpp"

namespace quorvels {

HostAccess::HostAccess(std::string path, HostState state, const std::array<uint8_t, 32>& invite)
    : path_(std::move(path)), state_(std::move(state)), invite_(invite) {}

HostAccess::~HostAccess() {
  if (invite_) sodium_memzero(invite_->data(), invite_->size());
}

bool HostAccess::is_peer(const std::string& id_text) const {
  // Compares exact text, so stored peers must be written the way to_text() writes them.
  return std::find(state_.peers.begin(), state_.peers.end(), id_text) != state_.peers.end();
}

bool HostAccess::can_attempt(const EndpointId& id) const {
  if (invite_) return true;
  return is_peer(id.to_text());
}

Result<bool> HostAccess::authorize(const EndpointId& id, const std::array<uint8_t, 32>& presented) {
  std::string id_text = id.to_text();
  if (is_peer(id_text)) return true;
  if (!invite_) return false;
  // sodium_memcmp reads every byte pair and folds the differences together
  // without an early exit or a data-dependent branch.
  if (sodium_memcmp(presented.data(), invite_->data(), invite_->size()) != 0) return false;

  HostState next = state_;
  next.peers.push_back(std::move(id_text));
  // The write and its fsync block; the streams of every other client go on
  // meanwhile (block_in_place), while the lock keeps other handshakes out.
  const std::string contents = serialize(next);
  Status written;
  block_in_place([&] { written = write_private(path_, contents); });
  QR_TRY_STATUS(std::move(written));

  state_ = std::move(next);
  sodium_memzero(invite_->data(), invite_->size());
  invite_.reset();
  return true;
}

std::string HostAccess::describe() const {
  return fmt::format("HostAccess {{ path: \"{}\", peers: {}, invite: {} }}", display_lossy(path_),
                     state_.peers.size(), invite_ ? "pending" : "used");
}

std::ostream& operator<<(std::ostream& out, const HostAccess& access) { return out << access.describe(); }

}  // namespace quorvels
