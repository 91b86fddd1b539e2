// Fuzz target: the WHATWG URL parser and the form-urlencoded reader. A URL
// that parses must serialise to text that parses again to the same URL, with
// or without a base; form pairs must survive serialise and parse unchanged.
//
// The first byte picks the mode: bit 0 set means the text up to the first
// line feed is a base URL and the rest the input; bit 1 set also runs the
// form-urlencoded reader on the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace {

void check_reparse(const quorvels::Url& url) {
  const std::string href = url.href();
  auto again = quorvels::parse_url(href);
  if (!again.ok()) std::abort();
  if (again->href() != href) std::abort();
  if (again->pathname() != url.pathname() || again->search() != url.search() || again->hash() != url.hash() ||
      again->host_and_port() != url.host_and_port() || again->protocol() != url.protocol()) {
    std::abort();
  }
}

void check_form(std::string_view text) {
  auto pairs = quorvels::parse_form_urlencoded(text);
  const std::string encoded = quorvels::serialize_form_urlencoded(pairs);
  if (quorvels::parse_form_urlencoded(encoded) != pairs) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode & 2) check_form(text);
  if (mode & 1) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return 0;
    auto base = quorvels::parse_url(text.substr(0, nl));
    if (!base.ok()) return 0;
    check_reparse(*base);
    auto url = quorvels::parse_url(text.substr(nl + 1), &*base);
    if (url.ok()) check_reparse(*url);
    return 0;
  }
  auto url = quorvels::parse_url(text);
  if (url.ok()) check_reparse(*url);
  return 0;
}
