/*
 * Turns two environment variables into the zone and the server list for address lookups. The zone
 * is settled first, and a bad one ends the call before the servers are read. Server entries are
 * then split at commas and judged one by one: a good one joins the list, a bad one becomes a
 * warning.
 */
#include "bridge/dns_env.hpp"

#include <boost/asio/ip/address.hpp>

#include "bridge/relay_list.hpp"
#include "platform/text.hpp"
#include "relayproto/dns_record.hpp"

namespace quorvels {

namespace {

constexpr uint16_t DNS_PORT = 53;

// "ip", "ip:port", "[v6]" or "[v6]:port".
Result<SocketAddr> dns_server(std::string_view entry) {
  boost::system::error_code ec;
  // The whole entry is tried as an address first, so the colons in an unbracketed IPv6 address
  // such as ::1 are not taken for a port separator.
  if (auto bare = boost::asio::ip::make_address(std::string(entry), ec); !ec) return SocketAddr::from(bare, DNS_PORT);
  if (entry.starts_with('[') && entry.ends_with(']')) {
    auto v6 = boost::asio::ip::make_address_v6(std::string(entry.substr(1, entry.size() - 2)), ec);
    if (!ec) return SocketAddr::from(boost::asio::ip::address(v6), DNS_PORT);
  }
  QR_TRY(SocketAddr addr, SocketAddr::parse(entry));
  if (addr.port == 0) return Error("port 0");
  return addr;
}

}  // namespace

Result<DnsChoice> dns_from_env(const EnvReader& getenv) {
  DnsChoice choice;
  if (auto zone = getenv("QUORVELS_DNS_ZONE")) {
    std::string_view text = trim(*zone);
    // A blank value skips this block and leaves the zone empty, unlike an unset variable, which
    // gets the default.
    if (!text.empty()) {
      auto normal = relayproto::normalise_dns_zone(text);
      if (!normal) return Error("QUORVELS_DNS_ZONE is not a DNS zone name: " + normal.error().message());
      choice.zone = std::move(*normal);
    }
  } else {
    choice.zone = std::string(DEFAULT_DNS_ZONE);
  }
  if (auto servers = getenv("QUORVELS_DNS_SERVERS")) {
    std::string_view rest = *servers;
    bool any_entry = false;
    std::string unusable;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view entry = trim(rest.substr(0, comma));
      if (!entry.empty()) {
        any_entry = true;
        auto addr = dns_server(entry);
        if (addr) {
          choice.servers.push_back(*addr);
        } else {
          const std::string shown = "\"" + std::string(entry) + "\"";
          unusable += (unusable.empty() ? "" : ", ") + shown;
          choice.warnings.push_back("ignoring QUORVELS_DNS_SERVERS entry " + shown + ": not ip[:port]");
        }
      }
      // Must come before the step below: npos + 1 wraps to 0, which would remove nothing and
      // repeat the last entry forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (any_entry && choice.servers.empty()) {
      return Error("QUORVELS_DNS_SERVERS names no usable server (ip[:port], IPv6 as [ip]:port): " + unusable);
    }
  }
  return choice;
}

Result<DnsChoice> dns_from_process_env() { return dns_from_env(process_env); }

}  // namespace quorvels
