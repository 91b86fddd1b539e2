// The error report printed on standard error when a command fails.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace quorvels {

// "Error: <message>\n", then for causes a blank line, "Caused by:" and one
// line per cause indented four spaces; with two or more causes each carries
// its index right-aligned in five characters. Continuation lines of a
// multi-line cause are indented to the same depth as its first line.
std::string format_error_report(const Error& error);

}  // namespace quorvels
