// The home relay choice as a table: the listed relays (up or not, with their
// measured round trips) and the current home, against the home chosen.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "overlay/relaying/home_relay.hpp"

namespace quorvels::overlay {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds DOWN{-1};
constexpr std::chrono::nanoseconds UNMEASURED{-2};

// One relay per entry, named a, b, c... in list order: its latency, or
// DOWN (link not up) or UNMEASURED (up without a round trip yet).
std::string url(char name) { return fmt::format("https://{}.example/", name); }

std::vector<RelayStanding> relays(const std::vector<std::chrono::nanoseconds>& latencies) {
  std::vector<RelayStanding> out;
  char name = 'a';
  for (auto l : latencies) {
    RelayStanding r;
    r.url = url(name++);
    r.up = l != DOWN;
    if (l != DOWN && l != UNMEASURED) r.latency = l;
    out.push_back(r);
  }
  return out;
}

TEST(HomeRelayChoice, Table) {
  struct Case {
    const char* what;
    std::vector<std::chrono::nanoseconds> latencies;
    char home;  // 0: none yet
    char want;  // 0: no answer
  };
  const std::vector<Case> cases = {
      {"first choice: the lowest latency, not the first listed", {40ms, 12ms, 25ms}, 0, 'b'},
      {"first choice among those that answer", {DOWN, 30ms, UNMEASURED}, 0, 'b'},
      {"first choice on a tie: the earlier in the list", {20ms, 20ms}, 0, 'a'},
      {"none up: no answer", {DOWN, DOWN}, 0, 0},
      {"none measured: no answer", {UNMEASURED}, 0, 0},
      {"a lone relay", {80ms}, 0, 'a'},
      {"the home stays when it is the fastest", {10ms, 30ms}, 'a', 'a'},
      {"near-equal: the home stays", {20ms, 18ms}, 'a', 'a'},
      {"faster by less than a quarter: stays", {40ms, 31ms}, 'a', 'a'},
      {"faster by more than a quarter: switches", {40ms, 29ms}, 'a', 'b'},
      {"a quarter but under the minimum gain: stays", {4ms, 1ms}, 'a', 'a'},
      {"sub-millisecond loopback relays never take turns", {900us, 100us}, 'a', 'a'},
      {"the minimum gain and a quarter: switches", {12ms, 6ms}, 'a', 'b'},
      {"switches to the fastest, not the first faster", {100ms, 60ms, 20ms}, 'a', 'c'},
      {"home down: the best remaining", {DOWN, 50ms, 30ms}, 'a', 'c'},
      {"home down, barely slower remains: taken anyway", {DOWN, 41ms}, 'a', 'b'},
      {"home down and nothing else up: no answer", {DOWN, DOWN}, 'a', 0},
      {"home up but unmeasured counts as not usable", {UNMEASURED, 30ms}, 'a', 'b'},
      {"a home that is not listed is replaced", {30ms, 10ms}, 'z', 'b'},
  };
  for (const auto& c : cases) {
    auto got = choose_home_relay(relays(c.latencies), c.home ? url(c.home) : std::string());
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.what << ": chose " << got.value_or("");
    } else {
      EXPECT_EQ(got, url(c.want)) << c.what;
    }
  }
}

TEST(HomeRelayChoice, ALinkThatIsDownCountsForNothingThoughItKeepsTheRoundTripsItMeasured) {
  // A link keeps its latest round trips while it is down and logging in
  // again; they are what it had, not what it has.
  auto table = relays({10ms, 50ms});
  table[0].up = false;
  EXPECT_EQ(choose_home_relay(table, url('a')), url('b')) << "the home that went down stayed home";
  EXPECT_EQ(choose_home_relay(table, ""), url('b')) << "a relay that is down was the first choice";
  table[1].up = false;
  EXPECT_FALSE(choose_home_relay(table, url('a'))) << "a relay that is down was chosen";
}

TEST(HomeRelayChoice, ASwitchBackNeedsTheSameClearMargin) {
  // A moved to B because B was clearly faster; B then got a little slower:
  // A must again be clearly faster to take over, so the two never alternate.
  auto table = relays({30ms, 20ms});
  EXPECT_EQ(choose_home_relay(table, url('b')), url('b'));
  table[1].latency = 33ms;
  EXPECT_EQ(choose_home_relay(table, url('b')), url('b'));
  table[1].latency = 50ms;
  EXPECT_EQ(choose_home_relay(table, url('b')), url('a'));
}

TEST(HomeRelayChoice, RoundTripsKeepTheLeastOfTheLatestFew) {
  RoundTrips trips;
  EXPECT_FALSE(trips.latency());
  trips.add(30ms);
  EXPECT_EQ(trips.latency(), 30ms);
  // A spike (a busy machine) does not count...
  trips.add(300ms);
  EXPECT_EQ(trips.latency(), 30ms);
  trips.add(20ms);
  EXPECT_EQ(trips.latency(), 20ms);
  // ...and a path that became slower shows once every kept one is slow.
  for (size_t i = 0; i + 1 < RoundTrips::KEPT; ++i) {
    trips.add(90ms);
    EXPECT_EQ(trips.latency(), 20ms) << i;
  }
  trips.add(90ms);
  EXPECT_EQ(trips.latency(), 90ms);
  EXPECT_EQ(trips.count(), RoundTrips::KEPT);
}

}  // namespace
}  // namespace quorvels::overlay
