// Reading environment variables through a function, so that the code that
// interprets them can be tested with a table instead of the process's own.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace quorvels {

// The value of a variable; nothing when it is unset (set but empty is "").
using EnvReader = std::function<std::optional<std::string>(const char*)>;

// The process environment's value of `name`, as an EnvReader reads it.
inline std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace quorvels
