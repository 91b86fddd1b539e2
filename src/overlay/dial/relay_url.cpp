/*
 * Turns a relay URL into the host, port, TLS flag and authority needed to dial it, and reduces
 * URLs to one comparable form, which counts as usable only if the parse accepts it too.
 */
#include "overlay/dial/relay_url.hpp"

#include "platform/url.hpp"

namespace quorvels::overlay {

Result<RelayTarget> parse_relay_target(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed.ok()) return std::move(parsed).error().context("relay URL is not a URL");
  RelayTarget t;
  if (parsed->scheme == "https") {
    t.tls = true;
    t.port = 443;
  } else if (parsed->scheme == "http") {
    t.tls = false;
    t.port = 80;
  } else {
    return Error("relay URL must start with http:// or https://");
  }
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return Error("relay URL must not carry a user name or password");
  }
  if (!parsed->host || parsed->host->empty()) return Error("relay URL has no host");
  if (parsed->port) {
    if (*parsed->port == 0) return Error("relay URL has an invalid port");
    t.port = *parsed->port;
  }
  std::string_view host = *parsed->host;
  // An IPv6 host such as [::1] is stored as ::1; the authority below comes from the parsed URL,
  // not from this stripped form.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  t.host = std::string(host);
  t.authority = parsed->host_and_port();
  return t;
}

std::optional<std::string> normalise_relay_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed.ok()) return std::nullopt;
  parsed->opaque_path = false;
  parsed->path = {""};
  parsed->query.reset();
  parsed->fragment.reset();
  std::string href = parsed->href();
  // Checked after the rewrite, so another scheme, credentials or port 0 still give nothing.
  if (!parse_relay_target(href).ok()) return std::nullopt;
  return href;
}

}  // namespace quorvels::overlay
