// The URL parser against the Web Platform Tests' URL data
// (urltestdata.json, toascii.json, percent-encoding.json), read at test time
// from tests/platform/data/wpt-url.
//
// Cases that this parser is known to get wrong are listed below with the
// reason; every other case must pass, and a listed case that starts passing
// fails the test so that the list stays true.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/url.hpp"

namespace quorvels {
namespace {

using nlohmann::json;

// Key of a case: its input, and " @ " plus its base when it has one.
using KnownFailures = std::map<std::string, std::string>;

const KnownFailures URLTESTDATA_KNOWN_FAILURES = {};

// libidn2 2.3.3 carries the UTS #46 tables of Unicode 14; Unicode 15.1
// changed the mappings that these cases test.
const char* const OLDER_UNICODE =
    "libidn2 2.3.3 predates the UTS #46 15.1 table, which made this code point ";

const KnownFailures TOASCII_KNOWN_FAILURES = {
    {"x01234567890123456789012345678901234567890123456789012345678901\u2020",
     "libidn2 refuses a label longer than 63 octets; the URL Standard does not limit length"},
    {"look\u180Eout.net", std::string(OLDER_UNICODE) + "(U+180E) ignored instead of disallowed"},
    {"look\u206Bout.net", std::string(OLDER_UNICODE) + "(U+206B) ignored instead of disallowed"},
    {"\u04C0.com", std::string(OLDER_UNICODE) + "(U+04C0) map to U+04CF instead of disallowed"},
    {"\U0002F868.com", std::string(OLDER_UNICODE) + "(U+2F868) map to U+36FC instead of disallowed"},
    {"\u2183.com", std::string(OLDER_UNICODE) + "(U+2183) map to U+2184 instead of disallowed"},
    {"\u1E9E.com", std::string(OLDER_UNICODE) + "(U+1E9E) map to U+00DF instead of \"ss\""},
    {"\u1E9E.foo.com", std::string(OLDER_UNICODE) + "(U+1E9E) map to U+00DF instead of \"ss\""},
};

std::filesystem::path data_dir() {
  return std::filesystem::path(QUORVELS_SOURCE_DIR) / "tests" / "platform" / "data" / "wpt-url";
}

json load(const std::string& name) {
  std::filesystem::path file = data_dir() / name;
  std::ifstream in(file);
  if (!in) {
    ADD_FAILURE() << "cannot read " << file;
    return json::array();
  }
  return json::parse(in);
}

std::string case_key(const json& c) {
  std::string key = c["input"].get<std::string>();
  if (c.contains("base") && c["base"].is_string()) key += " @ " + c["base"].get<std::string>();
  return key;
}

// Tallies results and checks them against a list of known failures.
class Tally {
 public:
  Tally(std::string name, const KnownFailures& known) : name_(std::move(name)), known_(known) {}

  // Records one case: `problem` is empty when it passed.
  void record(const std::string& key, const std::string& problem) {
    ++total_;
    auto it = known_.find(key);
    bool known = it != known_.end();
    if (known) seen_known_.insert(key);
    if (problem.empty()) {
      ++passed_;
      if (known) ADD_FAILURE() << name_ << ": listed as a known failure but passes: " << key;
    } else if (known) {
      ++known_failed_;
      std::cout << name_ << ": known failure: " << key << " (" << it->second << ")" << std::endl;
    } else {
      ADD_FAILURE() << name_ << ": " << key << "\n  " << problem;
    }
  }

  ~Tally() {
    for (const auto& [key, reason] : known_) {
      if (!seen_known_.count(key)) ADD_FAILURE() << name_ << ": known failure not in the data: " << key;
    }
    std::cout << name_ << ": " << passed_ << "/" << total_ << " passed, " << known_failed_
              << " known failures" << std::endl;
    EXPECT_GT(total_, 0) << name_ << ": no cases ran";
  }

 private:
  std::string name_;
  const KnownFailures& known_;
  std::set<std::string> seen_known_;
  int total_ = 0;
  int passed_ = 0;
  int known_failed_ = 0;
};

std::string describe(const Url& url) {
  return "got href " + json(url.href()).dump() + " host " + json(url.host_and_port()).dump() +
         " pathname " + json(url.pathname()).dump();
}

void compare(std::string& problem, const char* field, const std::string& got,
             const std::string& want) {
  if (got != want) {
    problem += std::string(field) + ": got " + json(got).dump() + ", want " + json(want).dump() + "; ";
  }
}

TEST(UrlWpt, UrlTestData) {
  json cases = load("urltestdata.json");
  Tally tally("urltestdata", URLTESTDATA_KNOWN_FAILURES);
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    std::optional<Url> base;
    if (c["base"].is_string()) {
      auto parsed_base = parse_url(c["base"].get<std::string>());
      if (!parsed_base) {
        tally.record(case_key(c), "base does not parse: " + parsed_base.error().message());
        continue;
      }
      base = *parsed_base;
    }
    auto result = parse_url(input, base ? &*base : nullptr);
    std::string problem;
    if (c.value("failure", false)) {
      if (result) problem = "parsed but should fail; " + describe(*result);
    } else if (!result) {
      problem = "failed: " + result.error().message() + "; want " + c["href"].dump();
    } else {
      const Url& url = *result;
      compare(problem, "href", url.href(), c["href"]);
      const std::pair<const char*, std::string> fields[] = {
          {"protocol", url.protocol()}, {"username", url.username}, {"password", url.password},
          {"host", url.host_and_port()}, {"hostname", url.hostname()}, {"port", url.port_text()},
          {"pathname", url.pathname()}, {"search", url.search()},     {"hash", url.hash()},
      };
      for (const auto& [name, got] : fields) {
        if (c.contains(name)) compare(problem, name, got, c[name]);
      }
      // What URLSearchParams would show: the query split and joined again.
      if (c.contains("searchParams")) {
        compare(problem, "searchParams",
                serialize_form_urlencoded(parse_form_urlencoded(url.query.value_or(""))),
                c["searchParams"]);
      }
    }
    tally.record(case_key(c), problem);
  }
}

// Domain to ASCII as a URL's host, the way the data's own runner uses it.
TEST(UrlWpt, ToAscii) {
  json cases = load("toascii.json");
  Tally tally("toascii", TOASCII_KNOWN_FAILURES);
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    auto result = parse_url("https://" + input + "/x");
    std::string problem;
    if (c["output"].is_null()) {
      if (result) problem = "parsed but should fail; " + describe(*result);
    } else if (!result) {
      problem = "failed: " + result.error().message() + "; want " + c["output"].dump();
    } else {
      const std::string want = c["output"];
      compare(problem, "host", result->host_and_port(), want);
      compare(problem, "hostname", result->hostname(), want);
      compare(problem, "pathname", result->pathname(), "/x");
      compare(problem, "href", result->href(), "https://" + want + "/x");
    }
    tally.record(input, problem);
  }
}

// Only the UTF-8 outputs apply: this parser always encodes queries as UTF-8,
// so the other encodings' outputs in the data are not checked.
TEST(UrlWpt, PercentEncoding) {
  json cases = load("percent-encoding.json");
  const KnownFailures none;
  Tally tally("percent-encoding (utf-8)", none);
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    const std::string want = c["output"]["utf-8"];
    auto result = parse_url("https://doesnotmatter.invalid/?" + input + "#" + input);
    std::string problem;
    if (!result) {
      problem = "failed: " + result.error().message();
    } else {
      compare(problem, "search", result->search(), "?" + want);
      compare(problem, "hash", result->hash(), "#" + want);
    }
    tally.record(input, problem);
  }
}

}  // namespace
}  // namespace quorvels
