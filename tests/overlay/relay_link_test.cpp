// A relay link's reconnection on a fake clock: the pauses between failed
// attempts (from the minimum, doubling, capped, with jitter that takes at
// most half off), a link that stayed up long enough starting again from the
// minimum, reconnect() connecting at once, and an attempt that hears
// nothing given up at its time limit. The clock moves only when the test
// moves it; FakeClock::advance says how many waits came due, so "not yet"
// is exact, and real time is waited for only while an attempt runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "overlay/relaying/relay_link.hpp"
#include "support/fake_clock.hpp"
#include "support/held_port.hpp"
#include "support/relay_process.hpp"

namespace quorvels::overlay::link_clock_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvels::test_support::RelayProcess;

std::string url_of_port(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// One RelayLink on an io_context that the test thread runs, with a fake
// clock, counting what its handlers heard.
class LinkOnFakeClock {
 public:
  LinkOnFakeClock(const std::string& url, Backoff backoff, std::chrono::milliseconds connect_timeout = 60s) {
    RelayClientOptions o;
    o.url = url;
    o.secret_seed.fill(7);
    o.clock = clock->clock();
    o.handshake_timeout = connect_timeout;
    RelayLink::Handlers h;
    h.on_up = [this](RelayLink&) { ++ups; };
    h.on_down = [this](RelayLink& link, const Error& why) {
      ++downs;
      last_error = why.chain().back();
      down_while_reconnecting.push_back(link.reconnecting());
    };
    link = std::make_shared<RelayLink>(asio::make_strand(asio::any_io_executor(io.get_executor())), o, backoff,
                                       std::move(h));
  }
  ~LinkOnFakeClock() {
    link->close();
    io.run_for(100ms);
    // An attempt under way goes on after close() until its time limit,
    // which waits on the clock: a wait the clock would hold for ever, and
    // with it the attempt, which holds the clock.
    clock->advance(std::chrono::hours(1));
    io.run_for(100ms);
  }

  // Runs the link until `done` holds; false after 20 s of real time (a
  // hang guard: every wait here is for an event, not for time to pass).
  bool until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io.run_for(2ms);
    }
    return true;
  }
  // Until `n` attempts have failed or links gone down, and the link waits
  // on the clock for its next attempt.
  bool paused_after(int n) {
    return until([&] { return downs == n && clock->pending() == 1 && clock->in_flight() == 0; });
  }

  asio::io_context io;
  std::shared_ptr<::quorvels::testing::FakeClock> clock = ::quorvels::testing::FakeClock::make();
  std::shared_ptr<RelayLink> link;
  int ups = 0;
  int downs = 0;
  std::string last_error;
  std::vector<bool> down_while_reconnecting;
};

TEST(RelayLinkBackoff, PausesDoubleFromTheMinimumUpToTheMaximumAndJitterTakesAtMostHalf) {
  // Nothing listens: every attempt fails at once. Each pause is `base` with
  // up to half taken off, base going 1, 2, 4 s and staying at the 4 s cap.
  test_support::RefusingPort refusing;
  LinkOnFakeClock t(url_of_port(refusing.port()), Backoff{1000ms, 4000ms});
  t.link->start();
  ASSERT_TRUE(t.paused_after(1)) << "the first attempt did not fail";
  const std::chrono::milliseconds bases[] = {1000ms, 2000ms, 4000ms, 4000ms, 4000ms};
  int failed = 1;
  for (auto base : bases) {
    SCOPED_TRACE("pause of base " + std::to_string(base.count()) + " ms after failure " + std::to_string(failed));
    // Just short of half the base: the pause goes on.
    EXPECT_EQ(t.clock->advance(base / 2 - 1ms), 0u) << "the pause ended before half its base";
    // At the base it has ended, and the next attempt runs and fails.
    EXPECT_EQ(t.clock->advance(base / 2 + 1ms), 1u) << "the pause lasted longer than its base";
    ASSERT_TRUE(t.paused_after(++failed)) << "no attempt after the pause";
    EXPECT_EQ(t.link->failures(), failed);
  }
  EXPECT_EQ(t.ups, 0);
}

struct StableCase {
  const char* name;
  std::chrono::milliseconds up_for;
  // The pause after the link went down: at most `longest`, at least `shortest`.
  std::chrono::milliseconds shortest;
  std::chrono::milliseconds longest;
};

class RelayLinkStable : public ::testing::TestWithParam<StableCase> {};

TEST_P(RelayLinkStable, ALinkUpForTenSecondsStartsItsBackoffFromTheMinimumAgain) {
  const StableCase c = GetParam();
  ASSERT_GE(sodium_init(), 0);
  // Two failures first, while nothing listens: the pauses have grown to
  // 1 s by the time the relay is there, and the next would be of 2 s.
  test_support::RefusingPort held(true);
  const uint16_t port = held.port();
  LinkOnFakeClock t(url_of_port(port), Backoff{500ms, 4000ms});
  t.link->start();
  ASSERT_TRUE(t.paused_after(1));
  EXPECT_EQ(t.clock->advance(500ms), 1u);
  ASSERT_TRUE(t.paused_after(2));
  auto relay = std::make_unique<RelayProcess>(std::vector<std::string>{}, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(t.clock->advance(1000ms), 1u);
  ASSERT_TRUE(t.until([&] { return t.ups == 1; })) << "the link did not come up: " << t.last_error;

  // Up for a while on the clock, then the relay dies under it.
  t.clock->advance(c.up_for);
  ASSERT_TRUE(t.until([&] { return t.clock->in_flight() == 0; }));
  relay->stop(SIGKILL);
  ASSERT_TRUE(t.paused_after(3)) << "the link did not notice its relay die";
  EXPECT_FALSE(t.down_while_reconnecting.back());
  EXPECT_EQ(t.clock->advance(c.shortest - 1ms), 0u) << "the pause was shorter than " << c.shortest.count() << " ms";
  EXPECT_EQ(t.clock->advance(c.longest - c.shortest + 1ms), 1u)
      << "the pause was longer than " << c.longest.count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayLinkStable,
    ::testing::Values(
        // From the minimum again: 500 ms at most.
        StableCase{"up_for_ten_seconds", 10000ms, 250ms, 500ms},
        // The pauses go on growing: the third is of 2 s, at least half that.
        StableCase{"up_for_just_under_ten_seconds", 9999ms, 1000ms, 2000ms}),
    [](const ::testing::TestParamInfo<StableCase>& p) { return std::string(p.param.name); });

TEST(RelayLinkBackoff, ReconnectConnectsAtOnceWhetherTheLinkIsUpOrPausing) {
  ASSERT_GE(sodium_init(), 0);
  // Pausing: nothing listens yet, the next attempt is seconds away on a
  // clock that does not move; reconnect() starts it now.
  test_support::RefusingPort held(true);
  const uint16_t port = held.port();
  LinkOnFakeClock t(url_of_port(port), Backoff{4000ms, 8000ms});
  t.link->start();
  ASSERT_TRUE(t.paused_after(1));
  RelayProcess relay({}, "127.0.0.1:" + std::to_string(port));
  t.link->reconnect();
  EXPECT_TRUE(t.link->reconnecting());
  ASSERT_TRUE(t.until([&] { return t.ups == 1; })) << "the pause was not cut short";
  EXPECT_FALSE(t.link->reconnecting());

  // Up: the link is dropped and made again, with no pause, and it was
  // down because we asked for it.
  t.link->reconnect();
  ASSERT_TRUE(t.until([&] { return t.ups == 2; })) << "the link waited before connecting again";
  ASSERT_EQ(t.downs, 2);
  EXPECT_TRUE(t.down_while_reconnecting.back());
  EXPECT_FALSE(t.link->reconnecting());
}

TEST(RelayLinkBackoff, AnAttemptThatHearsNothingIsGivenUpAtItsTimeLimit) {
  // The kernel takes the connection; nobody ever reads it.
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
  LinkOnFakeClock t(url_of_port(silent.local_endpoint().port()), Backoff{1000ms, 4000ms}, 3000ms);
  t.link->start();
  // The attempt's time limit waits on the clock.
  ASSERT_TRUE(t.until([&] { return t.clock->pending() == 1; }));
  EXPECT_EQ(t.clock->advance(2999ms), 0u);
  EXPECT_EQ(t.clock->advance(1ms), 1u);
  ASSERT_TRUE(t.until([&] { return t.downs == 1; }));
  EXPECT_EQ(t.last_error, "no answer within 3000 ms");
}

}  // namespace
}  // namespace quorvels::overlay::link_clock_test
