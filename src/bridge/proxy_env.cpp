/*
 * Tries four variable names in a fixed order and stops at the first one that yields a usable URL,
 * so later names are not read.
 */
#include "bridge/proxy_env.hpp"

namespace quorvels {

Result<ProxyChoice> proxy_from_env(const EnvReader& getenv) {
  ProxyChoice choice;
  // Only the presence of the variable counts, not its value.
  const bool cgi = getenv("REQUEST_METHOD").has_value();
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    auto value = getenv(name);
    if (!value) continue;
    if (cgi && std::string_view(name) == "HTTP_PROXY") {
      choice.warnings.push_back("ignoring HTTP_PROXY because REQUEST_METHOD is set");
      continue;
    }
    auto url = parse_url(*value);
    if (!url.ok()) {
      choice.warnings.push_back(std::string("ignoring ") + name + ": not a valid URL");
      continue;
    }
    if (url->scheme != "http") {
      // The scheme alone: the URL may carry the proxy's password.
      return Error(std::string(name) + " names a proxy with the unsupported scheme \"" + url->scheme +
                   "\"; only http:// proxies can carry relay links");
    }
    choice.proxy = std::move(url).value();
    break;
  }
  return choice;
}

Result<ProxyChoice> proxy_from_process_env() {
  return proxy_from_env(process_env);
}

}  // namespace quorvels
