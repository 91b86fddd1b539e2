// URLs as the WHATWG URL Standard parses and serialises them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace quorvels {

struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  // The serialised host ("example.com", "127.0.0.1", "[::1]", an opaque
  // host, or "" for an empty host); nullopt for a URL without a host.
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // nullopt also when it is the scheme's default
  // An opaque path ("mailto:x" style) is one string; otherwise segments.
  bool opaque_path = false;
  std::vector<std::string> path;
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // The URL serialiser: the full text of the URL.
  std::string href() const;
  // The path serialiser: "/a/b", or the opaque path.
  std::string pathname() const;
  bool is_special() const;

  // The parts as a browser's URL object names them, for tests and messages:
  // "https:", "host:8080", "host", "8080", "?q" and "#f"; an absent or empty
  // part gives "".
  std::string protocol() const;
  std::string host_and_port() const;
  std::string hostname() const;
  std::string port_text() const;
  std::string search() const;
  std::string hash() const;
};

// The basic URL parser. `base` may be null. The error says why the input is
// not a URL.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Splits application/x-www-form-urlencoded text into name and value pairs:
// "&" between pairs, the first "=" between name and value, "+" as a space,
// percent escapes decoded (invalid UTF-8 becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The reverse of parse_form_urlencoded: "name=value" pairs joined by "&",
// space as "+", everything but ASCII letters, digits and "*-._" escaped.
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace quorvels
