// Table tests of the URL parser for the forms this system relies on, its
// error reasons, host forms and the form-urlencoded splitter. The full
// conformance data runs in url_wpt_test.cpp.
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvels {
namespace {

// One parse: the input, the base it is resolved against and the exact serialised result.
struct HrefCase {
  const char* input;
  const char* base;  // nullptr: none
  const char* href;
};

TEST(Url, ParsesAndSerialises) {
  const HrefCase cases[] = {
      // Pairing codes and relay URLs.
      {"quorvels://connect/endpoint/abc?invite=00ff", nullptr,
       "quorvels://connect/endpoint/abc?invite=00ff"},
      {"  quorvels://Connect/endpoint/a\tb\n?invite=1 \x01", nullptr,
       "quorvels://Connect/endpoint/ab?invite=1"},
      {"QUORVELS://connect//endpoint/x/", nullptr, "quorvels://connect//endpoint/x/"},
      {"https://relay.example.com", nullptr, "https://relay.example.com/"},
      {"HTTPS://Relay.Example.COM:443/./a/../b", nullptr, "https://relay.example.com/b"},
      {"http://[2001:db8::1]:8080/", nullptr, "http://[2001:db8::1]:8080/"},
      // Relative references (RFC 3986 section 5.4).
      {"g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
      {"./g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
      {"g/", "http://a/b/c/d;p?q", "http://a/b/c/g/"},
      {"/g", "http://a/b/c/d;p?q", "http://a/g"},
      {"//g", "http://a/b/c/d;p?q", "http://g/"},
      {"?y", "http://a/b/c/d;p?q", "http://a/b/c/d;p?y"},
      {"#s", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q"},
      {"../g", "http://a/b/c/d;p?q", "http://a/b/g"},
      {"../../../../g", "http://a/b/c/d;p?q", "http://a/g"},
      {".%2E/%2e/g", "http://a/b/c/d;p?q", "http://a/b/g"},
      {"\\\\x\\y", "http://a/b", "http://x/y"},
      // Percent-encoding per component.
      {"http://u s:p@ss@h/a b?c d'#e`f", nullptr, "http://u%20s:p%40ss@h/a%20b?c%20d%27#e%60f"},
      {"foo://h/a b?c d'", nullptr, "foo://h/a%20b?c%20d'"},
      {"http://h/\xE2\x82\xAC", nullptr, "http://h/%E2%82%AC"},
      // Hosts: IDNA, IPv4 number forms, IPv6 compression.
      {"http://B\xC3\xBC" "cher.de/", nullptr, "http://xn--bcher-kva.de/"},
      {"http://\xE2\x98\x83.net/", nullptr, "http://xn--n3h.net/"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.1./", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://0x/", nullptr, "http://0.0.0.0/"},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", nullptr, "http://[1::2:0:0:3:4]/"},
      {"http://[0:1:0:1:0:1:0:1]/", nullptr, "http://[0:1:0:1:0:1:0:1]/"},
      {"http://[::ffff:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/"},
      {"http://[::]/", nullptr, "http://[::]/"},
      {"foo://Ex%41mple/", nullptr, "foo://Ex%41mple/"},
      // Files and opaque paths.
      {"file:///C|/x", nullptr, "file:///C:/x"},
      {"file://localhost/etc/hosts", nullptr, "file:///etc/hosts"},
      {"..", "file:///C:/a", "file:///C:/"},
      {"mailto:Someone@Example.com?subject=hi", nullptr, "mailto:Someone@Example.com?subject=hi"},
      {"web+x:/.//p", nullptr, "web+x:/.//p"},
  };
  for (const auto& c : cases) {
    // Keeps its own copy of the base, because b ends with the block below while the parser is
    // handed a pointer to the base afterwards.
    std::optional<Url> base;
    if (c.base) {
      auto b = parse_url(c.base);
      ASSERT_TRUE(b.ok()) << c.base;
      base = *b;
    }
    auto url = parse_url(c.input, base ? &*base : nullptr);
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().message();
    EXPECT_EQ(url->href(), c.href) << c.input;
    // The serialised form is a fixed point of the parser.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.ok()) << c.href;
    EXPECT_EQ(again->href(), c.href);
  }
}

TEST(Url, PartsOfAPairingCode) {
  auto url = parse_url("quorvels://connect/endpoint/ab2c/?invite=00%66+x&invite=2#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "quorvels");
  EXPECT_EQ(url->host, "connect");
  EXPECT_FALSE(url->port.has_value());
  EXPECT_FALSE(url->opaque_path);
  EXPECT_EQ(url->pathname(), "/endpoint/ab2c/");
  // The query is stored as written: %66 and "+" are still encoded, and both invite entries remain.
  EXPECT_EQ(url->query, "invite=00%66+x&invite=2");
  EXPECT_EQ(url->fragment, "frag");
  // Decoding happens in this step: in "00%66+x" the escape becomes f and the plus a space, giving
  // "00f x". Repeated names stay separate pairs, in order.
  auto pairs = parse_form_urlencoded(*url->query);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::make_pair(std::string("invite"), std::string("00f x")));
}

TEST(Url, Accessors) {
  auto url = parse_url("HTTPS://us%3Aer:pa@Example.COM:8443/p/q?x=1#top");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->protocol(), "https:");
  // The escape is kept, since a decoded colon would look like the separator between user name and
  // password.
  EXPECT_EQ(url->username, "us%3Aer");
  EXPECT_EQ(url->password, "pa");
  EXPECT_EQ(url->host_and_port(), "example.com:8443");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port_text(), "8443");
  EXPECT_EQ(url->search(), "?x=1");
  EXPECT_EQ(url->hash(), "#top");

  // The default port is dropped; an empty query or fragment shows as "".
  auto plain = parse_url("https://h:443/?#");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->port.has_value());
  EXPECT_EQ(plain->host_and_port(), "h");
  // The query is present but empty, not absent. That difference is why href() still ends in "?#"
  // although search() and hash() return nothing.
  EXPECT_EQ(plain->query, "");
  EXPECT_EQ(plain->search(), "");
  EXPECT_EQ(plain->hash(), "");
  EXPECT_EQ(plain->href(), "https://h/?#");

  // No slash follows the scheme, so the rest is one opaque path: the "@" in it separates no
  // credentials and there is no host.
  auto opaque = parse_url("mailto:a@b");
  ASSERT_TRUE(opaque.ok());
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_EQ(opaque->pathname(), "a@b");
}

TEST(Url, FailuresSayWhy) {
  // Several rows sit just past a limit: port 65536, an IPv4 part of 256, and 0x100000000, which is
  // one more than 32 bits can hold. Hosts are judged after decoding, so "a%25b" fails on the "%"
  // it contains. The bytes C2 AD are a soft hyphen, which IDNA mapping removes, leaving an empty
  // host.
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"endpoint/abc", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user@/", "credentials without a host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://a b/", "forbidden host code point"},
      {"http://a%25b/", "forbidden host code point"},
      {"foo://a<b/", "forbidden host code point"},
      {"http://\xC2\xAD/", "empty host"},
      {"http://xn--a.\xC3\x9F/", "invalid international domain name"},
      {"http://\xE2\x80\x8D.example/", "invalid international domain name"},
  };
  for (const auto& [input, reason] : cases) {
    auto url = parse_url(input);
    // href() is evaluated only when the assertion fails, which is when url does hold a value.
    ASSERT_FALSE(url.ok()) << input << " gave " << url->href();
    EXPECT_EQ(url.error().message(), reason) << input;
  }
}

TEST(Url, FormUrlencoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pieces between "&" are skipped when empty. The first "=" splits a piece, so "a=b=c" has the
  // value "b=c", and a piece without one gets an empty value. Malformed escapes such as "%zz" and
  // "%4" stay as text. Bytes that are not UTF-8 after decoding become replacement characters, here
  // one each for FF and C3.
  const std::pair<const char*, Pairs> cases[] = {
      {"", {}},
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"&&a&", {{"a", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=x", {{"", "x"}}},
      {"a+b=c%20d+", {{"a b", "c d "}}},
      {"%zz=%4", {{"%zz", "%4"}}},
      {"k=%E2%82%AC", {{"k", "\xE2\x82\xAC"}}},
      {"k=%FF%C3", {{"k", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(parse_form_urlencoded(input), want) << input;
}

TEST(Url, FormUrlencodedSerialises) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A space is written as "+", so a real plus has to become %2B or the two would merge on the way
  // back. Of the punctuation in the fourth row only "*", "-", "." and "_" stay as they are. A pair
  // of empty strings still yields "=", which sets it apart from an empty list.
  const std::pair<Pairs, const char*> cases[] = {
      {{}, ""},
      {{{"invite", "00ff"}}, "invite=00ff"},
      {{{"a b", "c+d"}, {"", ""}}, "a+b=c%2Bd&="},
      {{{"k", "*-._~!'()&=%"}}, "k=*-._%7E%21%27%28%29%26%3D%25"},
      {{{"\xE2\x82\xAC", "\xFF"}}, "%E2%82%AC=%EF%BF%BD"},
  };
  for (const auto& [pairs, want] : cases) {
    EXPECT_EQ(serialize_form_urlencoded(pairs), want);
    // Valid UTF-8 comes back unchanged.
    if (std::string(want).find("%EF%BF%BD") == std::string::npos && !pairs.empty()) {
      // The row with the byte FF is left out: it was written as a replacement character, so the
      // original byte cannot be recovered.
      EXPECT_EQ(parse_form_urlencoded(want), pairs) << want;
    }
  }
}

}  // namespace
}  // namespace quorvels
