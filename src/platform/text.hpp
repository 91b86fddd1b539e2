// Small text helpers for what comes from the network.
#pragma once

#include <string>
#include <string_view>

namespace quorvels {

// Text from a peer made safe for a log line or an error message: trailing
// line breaks dropped, at most 200 bytes, every byte outside printable ASCII
// shown as '?'.
std::string printable(std::string_view s);

// Text from outside (a peer's close reason, a proxy's status line) as a log
// line or an error report may show it: on one line, and unable to move the
// terminal's cursor or change its colours. Printable UTF-8 stays as it is;
// control characters, invalid UTF-8 and the code points that break or
// reorder lines (U+2028, U+2029, bidirectional controls) are escaped
// (\n, \t, \x1b, \u{202e}), a backslash doubled. At most `limit` bytes of
// `s` are shown, then "...".
std::string escaped(std::string_view s, size_t limit = 300);

// One character of rejected input as an error message names it: 'x' when
// printable ASCII, "byte 0x1f" otherwise.
std::string describe_char(char c);

// `s` without the characters of `blanks` at either end: spaces and tabs
// unless a caller names others (a file read on Windows also has '\r').
std::string_view trim(std::string_view s, std::string_view blanks = " \t");

// `c` with an ASCII capital lowered; any other code point (or byte) as it is.
constexpr char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// `s` with its ASCII capitals lowered; every other byte as it is.
std::string ascii_lower(std::string_view s);

// Equality ignoring ASCII case, as HTTP compares tokens.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quorvels
