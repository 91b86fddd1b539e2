// Choosing the relay servers from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/error.hpp"

namespace quorvels {

// This project's own relays, used unless QUORVELS_RELAYS says otherwise.
inline constexpr std::string_view DEFAULT_RELAYS[] = {"https://relay.quorvels.net/"};
// The DNS zone into which those relays publish address records, looked up
// unless QUORVELS_DNS_ZONE says otherwise (bridge/dns_env.hpp).
inline constexpr std::string_view DEFAULT_DNS_ZONE = "dns.quorvels.net";

struct RelayChoice {
  // Relay URLs in their normal form, without duplicates.
  std::vector<std::string> relays;
  // Notices for the log, e.g. that an entry was skipped.
  std::vector<std::string> warnings;
};

// QUORVELS_RELAYS when it is set and holds at least one entry: its
// comma-separated URLs (spaces around them are ignored), each in the URL
// parser's normal form; entries that are not http or https URLs with a host
// are skipped with a warning. Set with entries of which none is usable, it
// is an error that names the variable and those entries: a host without
// relays can never be reached, and the default relays are what the setting
// meant to replace. Unset, empty or only separators: DEFAULT_RELAYS.
Result<RelayChoice> relays_from_env(const EnvReader& getenv);

// The same, reading the process environment.
Result<RelayChoice> relays_from_process_env();

}  // namespace quorvels
