/*
 * Works in two passes: it first gathers the usable addresses of the interfaces that are up, then
 * walks the bound addresses and expands each wildcard from that one list. The result goes through
 * a set, so it comes out sorted and without duplicates. If getifaddrs fails the list stays empty,
 * and only the specific addresses are returned.
 */
#include "overlay/net/local_addrs.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

#include "overlay/net/udp_socket.hpp"

namespace quorvels::overlay {

namespace {

bool is_unspecified(const SocketAddr& a) {
  size_t n = a.v6 ? 16 : 4;
  return std::all_of(a.ip.begin(), a.ip.begin() + static_cast<ptrdiff_t>(n), [](uint8_t b) { return b == 0; });
}

bool usable_v6(const SocketAddr& a) {
  // The mask keeps the top two bits, so this matches fe80 to febf: 0xbf & 0xc0 is 0x80, while 0xc0
  // & 0xc0 is not.
  if (a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) return false;  // link-local needs a scope
  if (a.ip[0] == 0xff) return false;                              // multicast
  return !is_unspecified(a);
}

}  // namespace

std::vector<SocketAddr> reachable_addrs(const std::vector<SocketAddr>& bound) {
  std::set<SocketAddr> out;
  std::vector<SocketAddr> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
      int family = i->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      SocketAddr a = from_sockaddr(i->ifa_addr);
      if (a.v6 ? usable_v6(a) : !is_unspecified(a)) interfaces.push_back(a);
    }
    freeifaddrs(list);
  }
  for (const auto& b : bound) {
    if (!is_unspecified(b)) {
      out.insert(b);
      continue;
    }
    // A copy on purpose: the port written below must not leak into the list the next wildcard
    // reads.
    for (auto a : interfaces) {
      if (a.v6 != b.v6) continue;
      a.port = b.port;
      out.insert(a);
    }
  }
  return {out.begin(), out.end()};
}

}  // namespace quorvels::overlay
