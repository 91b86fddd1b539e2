// Which relay authorities name this relay.
//
// An endpoint signs its login for the authority (host and port) of the relay
// URL it dialled. The relay accepts a login only when that authority names
// the relay itself: otherwise the signature may have been collected by
// another relay that passed this relay's challenge on.
//
// An authority names this relay when its host is
//   - a name or address given with --name (with its port when one was given),
//   - with TLS: a name or address the certificate is valid for (any port),
//   - without TLS: "localhost" or an address of the listen socket (every
//     interface address when it listens on a wildcard address), with the
//     bound port.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels::relay {

// A host and an optional port, as in a Host header.
struct Authority {
  std::string host;  // lower case; IPv6 addresses without brackets
  std::optional<uint16_t> port;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; fails on anything else.
Result<Authority> parse_authority(std::string_view text);

// The first DNS name of the server certificate's subject alternative names
// that is not a wildcard; nullopt when there is none.
std::optional<std::string> certificate_dns_name(boost::asio::ssl::context& tls);

class RelayNames {
 public:
  // `listen` is the bound listen address; `tls` the server's context (null
  // for plain HTTP); `names` the --name values, each "host" or "host:port".
  static Result<RelayNames> make(const SocketAddr& listen, std::shared_ptr<boost::asio::ssl::context> tls,
                                 const std::vector<std::string>& names);

  // True when a login made out to `authority` is meant for this relay.
  bool names_this_relay(std::string_view authority) const;

 private:
  struct Entry {
    std::string host;  // a lower-case name, or empty for an address
    std::optional<boost::asio::ip::address> address;
    std::optional<uint16_t> port;  // any port when unset
  };
  bool matches(const Entry& e, const Authority& a, const std::optional<boost::asio::ip::address>& addr,
               uint16_t port) const;

  std::vector<Entry> entries_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace quorvels::relay
