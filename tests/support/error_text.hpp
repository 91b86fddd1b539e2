// Error chains flattened for substring checks.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace quorvels::test_support {

// "outer: cause: root cause".
inline std::string chain_text(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
  return out;
}

}  // namespace quorvels::test_support
