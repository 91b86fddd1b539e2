// Small text helpers for what comes from the network.
#pragma once

#include <string>
#include <string_view>

namespace quorvels {

// Text from a peer made safe for a log line or an error message: trailing
// line breaks dropped, at most 200 bytes, every byte outside printable ASCII
// shown as '?'.
std::string printable(std::string_view s);

// One character of rejected input as an error message names it: 'x' when
// printable ASCII, "byte 0x1f" otherwise.
std::string describe_char(char c);

// `s` without the characters of `blanks` at either end: spaces and tabs
// unless a caller names others (a file read on Windows also has '\r').
std::string_view trim(std::string_view s, std::string_view blanks = " \t");

// Equality ignoring ASCII case, as HTTP compares tokens.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quorvels
