#include "bridge/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quorvels {
namespace {

ProxyChoice choose(const std::map<std::string, std::string>& env) {
  return proxy_from_env([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ProxyFromEnv, FirstValidUrlInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* chosen;  // href, or nullptr for no proxy
    size_t warnings;
  };
  const Case cases[] = {
      {{}, nullptr, 0},
      {{{"HTTPS_PROXY", "http://proxy:3128"}}, "http://proxy:3128/", 0},
      {{{"https_proxy", "http://low:1"}}, "http://low:1/", 0},
      {{{"HTTP_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "http://a:1/", 0},
      {{{"http_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "http://a:1/", 0},
      {{{"HTTP_PROXY", "not a url"}, {"HTTPS_PROXY", "http://b:2"}}, "http://b:2/", 1},
      {{{"HTTP_PROXY", "http://a:1"}, {"REQUEST_METHOD", "GET"}}, nullptr, 1},
      {{{"HTTP_PROXY", "http://a:1"}, {"https_proxy", "http://c:3"}, {"REQUEST_METHOD", ""}}, "http://c:3/", 1},
      {{{"http_proxy", "http://lower:1"}, {"REQUEST_METHOD", "POST"}}, "http://lower:1/", 0},
      {{{"HTTP_PROXY", ""}}, nullptr, 1},
  };
  for (const auto& c : cases) {
    auto choice = choose(c.env);
    if (c.chosen) {
      ASSERT_TRUE(choice.proxy) << c.chosen;
      EXPECT_EQ(choice.proxy->href(), c.chosen);
    } else {
      EXPECT_FALSE(choice.proxy);
    }
    EXPECT_EQ(choice.warnings.size(), c.warnings);
  }
}

}  // namespace
}  // namespace quorvels
