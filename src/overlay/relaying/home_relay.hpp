// The choice of the home relay among the listed relays, by the round trips
// measured on their links. Pure: relay_paths.cpp feeds it what its links
// know and applies the answer.
//
// Rules:
// - Only relays whose link is up and has a measured round trip count.
// - A relay that is up keeps being home unless another one is clearly
//   faster: by a quarter of the home's round trip and at least
//   HOME_SWITCH_MIN_GAIN. So relays with near-equal latency never take turns.
// - Without a usable home (none yet, or its link is down) the fastest one
//   becomes home; on a tie, the one earlier in the list.
// - When no relay is usable there is no answer: the home stays what it was.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvels::overlay {

// A faster relay takes over from a working home relay only when it gains at
// least this much (besides a quarter of the home's round trip).
inline constexpr std::chrono::nanoseconds HOME_SWITCH_MIN_GAIN = std::chrono::milliseconds(5);

// What the choice knows of one listed relay.
struct RelayStanding {
  std::string url;
  // Its link is logged in.
  bool up = false;
  // Round trip to the relay measured on its link; nothing before the first.
  std::optional<std::chrono::nanoseconds> latency;
};

// True when `candidate` is clearly faster than `home`: a switch is worth it.
bool clearly_faster(std::chrono::nanoseconds candidate, std::chrono::nanoseconds home);

// The home relay among `relays` (in list order) when `home` is the current
// one (empty: none yet); nothing when no relay is usable.
std::optional<std::string> choose_home_relay(const std::vector<RelayStanding>& relays, std::string_view home);

// Round trips of one link, newest last: their minimum is the link's
// latency. Queueing (a busy relay, a busy machine) only ever adds to a round
// trip, so the minimum of the last few is what the path itself costs; a path
// that really became slower shows once all of them are slow.
class RoundTrips {
 public:
  static constexpr size_t KEPT = 4;
  void add(std::chrono::nanoseconds rtt);
  std::optional<std::chrono::nanoseconds> latency() const;
  size_t count() const { return count_; }

 private:
  std::chrono::nanoseconds kept_[KEPT]{};
  size_t next_ = 0;
  size_t count_ = 0;
};

}  // namespace quorvels::overlay
