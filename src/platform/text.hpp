// Small text helpers for what comes from the network.
#pragma once

#include <string>
#include <string_view>

namespace quorvels {

// Text from a peer made safe for a log line or an error message: trailing
// line breaks dropped, at most 200 bytes, every byte outside printable ASCII
// shown as '?'.
std::string printable(std::string_view s);

// Equality ignoring ASCII case, as HTTP compares tokens.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quorvels
