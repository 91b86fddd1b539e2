// Reaching a relay through an HTTP proxy with CONNECT, for networks where
// that is the only way out.
#pragma once

#include "overlay/relay/client.hpp"
#include "platform/url.hpp"

namespace quorvels::relay {

// A dialer that opens a tunnel to the relay through the HTTP proxy at
// `proxy` (an http:// URL; user name and password, if any, are sent as Basic
// credentials to the proxy only). TLS to the relay runs inside the tunnel.
RelayDialer proxy_dialer(Url proxy);

// The CONNECT request for `target`, as sent to the proxy.
std::string connect_request(const RelayTarget& target, const Url& proxy);

}  // namespace quorvels::relay
