// Readings of the monotonic clock, as plain integers for time stamps and
// deadlines.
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

}  // namespace quorvels
