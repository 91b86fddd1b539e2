#include "overlay/relaying/home_relay.hpp"

#include <algorithm>

namespace quorvels::overlay {

bool clearly_faster(std::chrono::nanoseconds candidate, std::chrono::nanoseconds home) {
  const auto gain = std::max(home / 4, std::chrono::nanoseconds(HOME_SWITCH_MIN_GAIN));
  return candidate + gain < home;
}

std::optional<std::string> choose_home_relay(const std::vector<RelayStanding>& relays, std::string_view home) {
  const RelayStanding* fastest = nullptr;
  const RelayStanding* current = nullptr;
  for (const auto& r : relays) {
    if (!r.up || !r.latency) continue;
    if (!home.empty() && r.url == home) current = &r;
    // Strictly faster only: on a tie the earlier relay of the list stays.
    if (fastest == nullptr || *r.latency < *fastest->latency) fastest = &r;
  }
  if (fastest == nullptr) return std::nullopt;
  if (current != nullptr && (fastest == current || !clearly_faster(*fastest->latency, *current->latency))) {
    return current->url;
  }
  return fastest->url;
}

void RoundTrips::add(std::chrono::nanoseconds rtt) {
  kept_[next_] = rtt;
  next_ = (next_ + 1) % KEPT;
  if (count_ < KEPT) ++count_;
}

std::optional<std::chrono::nanoseconds> RoundTrips::latency() const {
  if (count_ == 0) return std::nullopt;
  return *std::min_element(kept_, kept_ + count_);
}

}  // namespace quorvels::overlay
