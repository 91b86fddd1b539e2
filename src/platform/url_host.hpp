// Pieces of the URL parser shared between the state machine (url.cpp) and
// the host parser (url_host.cpp): code points, percent-encoding and hosts.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorvels::url_detail {

// The percent-encode sets of the URL Standard, each a superset of the one
// before it in this list except that the fragment and special-query sets
// branch off the C0 control and query sets.
enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

// True when the code point `c` must be percent-encoded in `set`.
bool in_encode_set(char32_t c, EncodeSet set);

// Appends `c` to `out`: as its UTF-8 bytes, each written "%XX" when `c` is
// in `set`.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);

// Appends the UTF-8 encoding of the code point `c`.
void append_utf8(std::string& out, char32_t c);

// Decodes UTF-8; each maximal invalid sequence becomes U+FFFD.
std::u32string utf8_to_code_points(std::string_view bytes);

// Replaces each "%XX" (two hex digits) by its byte; other '%' stay.
std::string percent_decode(std::string_view text);

// The host parser: `input` is the code points between the authority's '@'
// and its port or path, as UTF-8. Gives the serialised host: a lower-case
// ASCII domain, a dotted IPv4 address, a bracketed IPv6 address, or (when
// `is_opaque`, for a non-special scheme) a percent-encoded opaque host.
Result<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace quorvels::url_detail
