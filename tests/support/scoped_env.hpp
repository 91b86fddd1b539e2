// An environment variable set or cleared for one scope, for tests of code
// that reads the process environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quorvels::test_support {

// Sets `name` to `value` (unsets it for nullopt) until the end of the scope,
// then puts back what was there before. `name` must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quorvels::test_support
