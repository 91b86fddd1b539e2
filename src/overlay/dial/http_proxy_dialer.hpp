// Reaching a relay through an HTTP proxy with CONNECT, for networks where
// that is the only way out.
#pragma once

#include "overlay/dial/relay_url.hpp"
#include "platform/url.hpp"

namespace quorvels::overlay {

// A dialer that opens a tunnel to the relay through the HTTP proxy at
// `proxy` (an http:// URL; user name and password, if any, are sent as Basic
// credentials to the proxy only). TLS to the relay runs inside the tunnel.
RelayDialer proxy_dialer(Url proxy);

// The CONNECT request for `target`, as sent to the proxy.
std::string connect_request(const RelayTarget& target, const Url& proxy);

// Whether a proxy's answer to CONNECT, read through the blank line, opens
// the tunnel: its status line must be "HTTP/1.<digit>", a space, a 2xx
// status of exactly three digits, then a space or the line's end.
bool connect_succeeded(std::string_view head);

}  // namespace quorvels::overlay
