/*
 * Builds the relay list from one environment variable, falling back to the built-in defaults when
 * it holds no entries. Entries are split at commas, trimmed and normalised; rejected ones are
 * collected both as warnings and for a possible error message.
 */
#include "bridge/relay_list.hpp"

#include <algorithm>

#include "overlay/dial/relay_url.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace quorvels {

namespace {

// An entry as messages show it: a password in it is never repeated.
std::string shown(std::string_view entry) {
  auto url = parse_url(entry);
  if (url.ok() && (!url->username.empty() || !url->password.empty())) {
    // Rebuilt from scheme, host and port alone, so the path and query are dropped along with the
    // credentials.
    return url->scheme + "://(user name and password hidden)@" + url->host_and_port() + "/";
  }
  return std::string(entry);
}

}  // namespace

Result<RelayChoice> relays_from_env(const EnvReader& getenv) {
  RelayChoice choice;
  auto value = getenv("QUORVELS_RELAYS");
  if (value) {
    std::string_view rest = *value;
    bool any_entry = false;
    std::vector<std::string> unusable;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view entry = trim(rest.substr(0, comma));
      if (!entry.empty()) {
        any_entry = true;
        // Normalised before the duplicate check, so two spellings with the same normal form are
        // kept once, at the first one's position.
        auto url = overlay::normalise_relay_url(entry);
        if (!url) {
          unusable.push_back("\"" + shown(entry) + "\"");
          choice.warnings.push_back("ignoring QUORVELS_RELAYS entry " + unusable.back() +
                                    ": not an http or https URL");
        } else if (std::find(choice.relays.begin(), choice.relays.end(), *url) == choice.relays.end()) {
          choice.relays.push_back(*url);
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (any_entry && choice.relays.empty()) {
      std::string list;
      // Returning an error discards choice and its warnings, so the message itself has to list the
      // rejected entries.
      for (const auto& u : unusable) list += (list.empty() ? "" : ", ") + u;
      return Error("QUORVELS_RELAYS names no usable relay (an http or https URL with a host, without user name "
                   "or password): " + list);
    }
    // A value such as " , " has no entry and falls through to the defaults.
    if (any_entry) return choice;
  }
  for (auto url : DEFAULT_RELAYS) choice.relays.emplace_back(url);
  return choice;
}

Result<RelayChoice> relays_from_process_env() {
  return relays_from_env(process_env);
}

}  // namespace quorvels
