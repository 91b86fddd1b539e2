// The local interface addresses at which a bound socket can be reached.
#pragma once

#include <vector>

#include "platform/socket_addr.hpp"

namespace quorvels::overlay {

// For each bound socket address: itself when it names one address; when it
// is a wildcard, every address of its family on an interface that is up
// (loopback included, IPv6 link-local and multicast left out), with its port.
std::vector<SocketAddr> reachable_addrs(const std::vector<SocketAddr>& bound);

}  // namespace quorvels::overlay
