// The overlay's log targets: one per layer, each under "overlay", so that
// a filter for "overlay" selects them all and "overlay::quic=trace" one.
#pragma once

#include <string_view>

namespace quorvels::overlay {

inline constexpr std::string_view LOG_ENDPOINT = "overlay";
inline constexpr std::string_view LOG_NET = "overlay::net";
inline constexpr std::string_view LOG_QUIC = "overlay::quic";
inline constexpr std::string_view LOG_RELAY = "overlay::relay";
inline constexpr std::string_view LOG_DISCOVERY = "overlay::disco";
inline constexpr std::string_view LOG_DIRECTORY = "overlay::directory";

}  // namespace quorvels::overlay
