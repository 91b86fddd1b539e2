// The relay's command line:
//   quorvels-relay --listen ADDR:PORT [--tls-cert FILE --tls-key FILE] [--stun ADDR:PORT] [--name HOST[:PORT]]...
//                  [--public-url URL] [--allowed-ids FILE] [--metrics-listen ADDR:PORT]
//                  [--directory-max-records N] [--directory-ttl SECONDS]
//                  [--link-packet-rate N] [--link-byte-rate N] [--link-burst-ms N] [--max-links-per-address N]
//                  [--frame-timeout-ms N] [--buffer-budget BYTES]
//                  [--dns-zone ZONE --dns-primary HOST:PORT --dns-tsig-key FILE]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/socket_addr.hpp"

namespace quorvels::relay {

struct RelayArgs {
  SocketAddr listen;
  // Both or neither: with them the relay serves HTTPS instead of HTTP.
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  // Where STUN binding requests are answered; the listen address when unset.
  std::optional<SocketAddr> stun;
  // More names clients reach the relay by (--name, any number of times).
  std::vector<std::string> names;
  // Address directory limits; the server's defaults when unset.
  std::optional<uint64_t> directory_max_records;
  std::optional<uint64_t> directory_ttl_seconds;
  // The URL the relay announces (an http or https URL with a host and the
  // path "/").
  std::optional<std::string> public_url;
  // The allow list file; anyone may log in when unset.
  std::optional<std::string> allowed_ids;
  // Where /metrics is served instead of the public port.
  std::optional<SocketAddr> metrics_listen;
  // Per-link sending limits and the per-address connection cap; the
  // server's defaults when unset.
  std::optional<uint64_t> link_packet_rate;
  std::optional<uint64_t> link_byte_rate;
  std::optional<uint64_t> link_burst_ms;
  std::optional<uint64_t> max_links_per_address;
  // The time a frame may take to arrive, and the bytes all links together
  // may hold for frames still arriving; the server's defaults when unset.
  std::optional<uint64_t> frame_timeout_ms;
  std::optional<uint64_t> buffer_budget;
  // Publishing accepted address records into a DNS zone: all three or none.
  // The zone is normalised (relayproto/dns_record.hpp); the primary's port
  // is 53 unless given.
  std::optional<std::string> dns_zone;
  std::optional<std::string> dns_primary_host;
  uint16_t dns_primary_port = 53;
  std::optional<std::string> dns_tsig_key;
};

// Help or a usage error: what to print where, and the exit status (0 for
// help, 2 for usage errors).
struct ArgsExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name. Options take their value as
// the next argument or after '='; each may be given once, except --name.
std::variant<RelayArgs, ArgsExit> parse_relay_args(const std::vector<std::string>& args);

}  // namespace quorvels::relay
