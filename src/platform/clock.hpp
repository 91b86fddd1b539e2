// Readings of the monotonic clock, as plain integers for time stamps and
// deadlines, and of the wall clock for what other machines compare.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvels {

// Milliseconds of the steady clock since an unspecified start.
inline int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Nanoseconds of the steady clock since an unspecified start.
inline uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Milliseconds of the wall clock since the Unix epoch: the time stamps of
// address records, which the publisher and the relay's directory compare.
inline uint64_t wall_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace quorvels
