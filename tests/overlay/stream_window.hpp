// What a stream whose reader has not read yet lets in: one stream window
// (the endpoint's initial stream credit).
#pragma once

#include <cstdint>

namespace quorvels::overlay::testing {

inline constexpr uint64_t STREAM_WINDOW = 8u << 20;

}  // namespace quorvels::overlay::testing
