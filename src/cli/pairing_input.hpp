// Reading the pairing text from standard input, and trimming it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorvels {

// Reads one line (up to and including the first line feed, or to the end) or,
// when `whole` is set, everything up to the end of input. Fails on a read
// error or when the text is not valid UTF-8.
Result<std::string> read_pairing_text(std::FILE* in, bool whole);

// Removes leading and trailing Unicode white space. `text` is valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace quorvels
