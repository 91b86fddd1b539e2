// Choosing the DNS zone and servers of address lookups from the environment.
#pragma once

#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels {

struct DnsChoice {
  // The zone in its normal form (lower case, no trailing dot); empty: no
  // DNS lookups.
  std::string zone;
  // Servers to ask; the system's resolver configuration when empty.
  std::vector<SocketAddr> servers;
  // Notices for the log, e.g. that an entry was skipped.
  std::vector<std::string> warnings;
};

// QUORVELS_DNS_ZONE: unset, DEFAULT_DNS_ZONE; set but empty (or only
// spaces), no DNS lookups; otherwise a zone name, an error naming the
// variable when it is not one. QUORVELS_DNS_SERVERS: comma-separated
// `ip[:port]` entries (IPv6 with a port in brackets, port 53 when left
// out); entries that are not addresses are skipped with a warning, and an
// error names the variable when none is usable. Unset or empty: the system's
// resolver configuration.
Result<DnsChoice> dns_from_env(const EnvReader& getenv);

// The same, reading the process environment.
Result<DnsChoice> dns_from_process_env();

}  // namespace quorvels
