#include "bridge/relay_list.hpp"

#include <algorithm>
#include <cstdlib>

#include "overlay/relay_url.hpp"

namespace quorvels {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RelayChoice relays_from_env(const std::function<std::optional<std::string>(const char*)>& getenv) {
  RelayChoice choice;
  auto value = getenv("QUORVELS_RELAYS");
  if (value) {
    std::string_view rest = *value;
    bool any_entry = false;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view entry = trim(rest.substr(0, comma));
      if (!entry.empty()) {
        any_entry = true;
        auto url = overlay::normalise_relay_url(entry);
        if (!url) {
          choice.warnings.push_back("ignoring QUORVELS_RELAYS entry \"" + std::string(entry) +
                                    "\": not an http or https URL");
        } else if (std::find(choice.relays.begin(), choice.relays.end(), *url) == choice.relays.end()) {
          choice.relays.push_back(*url);
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // Set but only with invalid entries: no relay at all, as asked, rather
    // than relays the user meant to replace.
    if (any_entry) return choice;
  }
  for (auto url : DEFAULT_RELAYS) choice.relays.emplace_back(url);
  return choice;
}

RelayChoice relays_from_process_env() {
  return relays_from_env([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace quorvels
