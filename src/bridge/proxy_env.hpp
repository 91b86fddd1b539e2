// Choosing the HTTP proxy for relay traffic from the environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/url.hpp"

namespace quorvels {

struct ProxyChoice {
  std::optional<Url> proxy;
  // Notices for the log, e.g. that HTTP_PROXY was skipped.
  std::vector<std::string> warnings;
};

// The first of HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy that is set
// to a valid URL; values that are not URLs are passed over. HTTP_PROXY is
// skipped, with a warning, when REQUEST_METHOD is set: in a CGI script it
// comes from the request's "Proxy:" header and is the caller's to choose.
// The chosen URL must be an http:// proxy (relay links reach it with a plain
// CONNECT); any other scheme, https:// included, is an error that names the
// variable, since such a proxy could never carry a relay link.
Result<ProxyChoice> proxy_from_env(const EnvReader& getenv);

// The same, reading the process environment.
Result<ProxyChoice> proxy_from_process_env();

}  // namespace quorvels
