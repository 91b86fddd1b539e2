#include "bridge/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quorvels {
namespace {

Result<ProxyChoice> choose(const std::map<std::string, std::string>& env) {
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
    auto result = choose(c.env);
    ASSERT_TRUE(result.ok()) << result.error().message();
    const ProxyChoice& choice = *result;
    if (c.chosen) {
      ASSERT_TRUE(choice.proxy) << c.chosen;
      EXPECT_EQ(choice.proxy->href(), c.chosen);
    } else {
      EXPECT_FALSE(choice.proxy);
    }
    EXPECT_EQ(choice.warnings.size(), c.warnings);
  }
}

TEST(ProxyFromEnv, ChosenProxyWithAnotherSchemeIsAnError) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* variable;  // named by the error
    const char* scheme;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "https://proxy:3128"}}, "HTTPS_PROXY", "https"},
      {{{"https_proxy", "https://user:secretpw@proxy/"}}, "https_proxy", "https"},
      {{{"HTTP_PROXY", "socks5://proxy:1080"}}, "HTTP_PROXY", "socks5"},
      {{{"http_proxy", "HTTPS://Proxy:1"}, {"HTTPS_PROXY", "http://b:2"}}, "http_proxy", "https"},
      // What is passed over does not count; what is chosen does.
      {{{"HTTP_PROXY", "not a url"}, {"HTTPS_PROXY", "https://b:2"}}, "HTTPS_PROXY", "https"},
      {{{"HTTP_PROXY", "http://a:1"}, {"REQUEST_METHOD", "GET"}, {"https_proxy", "ftp://c/"}}, "https_proxy", "ftp"},
  };
  for (const auto& c : cases) {
    auto result = choose(c.env);
    ASSERT_FALSE(result.ok()) << c.variable;
    const std::string& message = result.error().message();
    EXPECT_TRUE(message.starts_with(std::string(c.variable) + " ")) << message;
    EXPECT_NE(message.find(std::string("\"") + c.scheme + "\""), std::string::npos) << message;
    EXPECT_NE(message.find("http://"), std::string::npos) << message;
    EXPECT_EQ(message.find("secretpw"), std::string::npos) << message;
  }
  // An http proxy further down is not a way around the chosen one.
  EXPECT_FALSE(choose({{"HTTP_PROXY", "https://a:1"}, {"HTTPS_PROXY", "http://b:2"}}).ok());
}

}  // namespace
}  // namespace quorvels
