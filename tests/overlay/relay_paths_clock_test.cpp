// The relay side of an endpoint's paths on a fake clock, with real relays of
// ours: what discovery is told when links go down (a link we drop after a
// change of network is not a relay lost; a relay that dies is, and another
// relay takes over as home), and when the first home relay is chosen (at
// once when every listed relay answered or failed, else a wait as long as
// the first login took, within 200 ms and 2 s, measured on the clock).
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "overlay/relaying/relay_paths.hpp"
#include "support/fake_clock.hpp"
#include "support/held_port.hpp"
#include "support/relay_process.hpp"

namespace quorvels::overlay::paths_clock_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvels::test_support::RelayProcess;

std::string url_of_port(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// What the link observer (path discovery, in an endpoint) was told.
struct LinkEvent {
  std::string url;
  bool up = false;
  bool operator==(const LinkEvent&) const = default;
};

// RelayPaths over a loopback path layer, on an io_context that the test
// thread runs, with a fake clock; it records what its link observer hears.
class PathsOnFakeClock {
 public:
  explicit PathsOnFakeClock(std::vector<std::string> list) {
    RelayPathsOptions o;
    o.relays = std::move(list);
    o.clock = clock->clock();
    o.retry_min = 100ms;
    o.retry_max = 1000ms;
    // No attempt here ends by its time limit: the clock moves seconds only.
    o.connect_timeout = 60s;
    std::array<uint8_t, 32> seed{};
    seed.fill(9);
    auto layer = PathLayer::bind(strand, std::vector<SocketAddr>(1, SocketAddr::v4_addr({127, 0, 0, 1}, 0)));
    if (!layer) throw std::runtime_error(layer.error().message());
    paths = *layer;
    paths->set_clock(o.clock);
    relays = std::make_shared<RelayPaths>(strand, paths, seed, o);
    relays->set_link_observer([this](const std::string& url, bool up, const std::optional<EndpointId>& peer) {
      if (peer) {
        ++peer_gone;
      } else {
        events.push_back(LinkEvent{url, up});
      }
    });
    bool started = false;
    asio::post(strand, [this, &started] {
      paths->start([](UdpSocket*, const SocketAddr&, std::span<uint8_t>, const ngtcp2_version_cid&, int) {});
      relays->start();
      started = true;
    });
    // Started at the clock's present time.
    until([&] { return started; });
  }
  ~PathsOnFakeClock() {
    asio::post(strand, [this] {
      relays->close();
      paths->close();
    });
    io.run_for(100ms);
    // An attempt under way goes on after close() until its time limit,
    // which waits on the clock: a wait the clock would hold for ever, and
    // with it the attempt, which holds the clock.
    clock->advance(std::chrono::hours(1));
    io.run_for(100ms);
  }

  // Runs until `done` holds; false after 20 s of real time (a hang guard:
  // every wait here is for an event, not for time to pass).
  bool until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io.run_for(2ms);
    }
    return true;
  }
  // Moves the clock on and runs what came due, and all that it set off
  // here without waiting for the network.
  void advance(std::chrono::nanoseconds d) {
    clock->advance(d);
    until([&] { return clock->in_flight() == 0; });
    while (io.poll() > 0) {
    }
  }
  size_t heard(const std::string& url, bool up) const {
    return static_cast<size_t>(std::count(events.begin(), events.end(), LinkEvent{url, up}));
  }
  std::string home() const { return relays->home_url().value_or("(none)"); }

  asio::io_context io;
  Strand strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  std::shared_ptr<::quorvels::testing::FakeClock> clock = ::quorvels::testing::FakeClock::make();
  std::shared_ptr<PathLayer> paths;
  std::shared_ptr<RelayPaths> relays;
  std::vector<LinkEvent> events;
  // Times a relay said a peer has no link there.
  int peer_gone = 0;
};

TEST(RelayPathsOnAClock, LinksDroppedForANetworkChangeAreNotARelayLostButARelayThatDiesIs) {
  // Told "link down", discovery takes every relay path through that relay
  // as lost and moves its peers to another relay that answers first. After
  // a change of network every link is dropped and made again at once: none
  // of that is a relay lost, so discovery hears only the links coming back,
  // and the home relay stays home even when another link is back first.
  ASSERT_GE(sodium_init(), 0);
  auto first = std::make_unique<RelayProcess>();
  RelayProcess second;
  PathsOnFakeClock t(std::vector<std::string>{first->url(), second.url()});
  ASSERT_TRUE(t.until([&] { return t.heard(first->url(), true) == 1 && t.heard(second.url(), true) == 1; }));
  // Both answered: the home relay is chosen at once, without the clock.
  EXPECT_EQ(t.home(), first->url()) << "on equal round trips the earlier relay of the list";

  // The home's relay is held still meanwhile, so that the other link is
  // back first: the home keeps its standing while its link logs in again.
  struct Resume {
    pid_t pid;
    bool held = true;
    void now() {
      if (std::exchange(held, false)) ::kill(pid, SIGCONT);
    }
    ~Resume() { now(); }
  } resume{first->pid()};
  ::kill(first->pid(), SIGSTOP);
  t.relays->network_changed();
  ASSERT_TRUE(t.until([&] { return t.heard(second.url(), true) == 2; })) << "the other link did not come back";
  EXPECT_EQ(t.home(), first->url()) << "the other relay took the home while the home's link logged in again";
  resume.now();
  ASSERT_TRUE(t.until([&] { return t.heard(first->url(), true) == 2; })) << "the home's link did not come back";
  EXPECT_EQ(t.heard(first->url(), false), 0u) << "a link dropped for the change of network was told as lost";
  EXPECT_EQ(t.heard(second.url(), false), 0u) << "a link dropped for the change of network was told as lost";
  EXPECT_EQ(t.home(), first->url());

  // The home relay dies: that is told, and the other one takes over.
  const std::string dead = first->url();
  first->stop(SIGKILL);
  ASSERT_TRUE(t.until([&] { return t.heard(dead, false) >= 1; })) << "the dead relay was not told as lost";
  EXPECT_EQ(t.home(), second.url());
}

TEST(RelayPathsOnAClock, ALinkToAPeersRelayIdleForFiveMinutesIsClosedAndTheListedOnesStay) {
  // The clock moves a minute at a time, the sweep's period. Both links end
  // when the relay has said nothing for 150 s on the clock (its keep-alives
  // come by real time) and come back at the next step; that leaves their
  // packets' times, and so the sweep's judgement, alone.
  ASSERT_GE(sodium_init(), 0);
  RelayProcess listed;
  RelayProcess peers_relay;
  PathsOnFakeClock t(std::vector<std::string>(1, listed.url()));
  ASSERT_TRUE(t.until([&] { return t.heard(listed.url(), true) == 1; }));
  // A packet for a peer behind another relay opens a link to that relay.
  const EndpointId peer = quorvels::test_support::id_of(5);
  auto through = t.relays->path_through(peers_relay.url(), peer);
  ASSERT_TRUE(through);
  const std::vector<uint8_t> packet(100, 0x5a);
  t.relays->send_relayed(*through, packet.data(), packet.size(), packet.size());
  const std::vector<std::string> both = {listed.url(), peers_relay.url()};
  const std::vector<std::string> listed_only(1, listed.url());
  // The relay's answer, that the peer is not there, is the link's last
  // activity: before the clock moves.
  ASSERT_TRUE(t.until([&] { return t.relays->relays_up() == both && t.peer_gone == 1; }))
      << "no link to the peer's relay, or no answer from it";
  // At three minutes both links end (nothing heard for over 150 s), and
  // at four they are made again.
  for (int minute = 1; minute <= 5; ++minute) {
    t.advance(std::chrono::minutes(1));
    if (minute == 3) continue;
    // At five minutes idle, to the nanosecond: not more than five yet.
    ASSERT_TRUE(t.until([&] { return t.relays->relays_up() == both; }))
        << "a link was closed after " << minute << " min";
  }
  t.advance(std::chrono::minutes(1));
  EXPECT_EQ(t.relays->relays_up(), listed_only) << "the idle link was not closed, or the listed one was";
}

TEST(RelayPathsOnAClock, WithTwoRelaysListedEachLinkThatIsUpIsProbedEveryFifteenSecondsOfTheClock) {
  // The probes are pings. The relay is held still: its link has a ping
  // unanswered from the first probe on, and five seconds later it ends. The
  // other relay of the list refuses every attempt. The clock moves a
  // quarter second at a time.
  ASSERT_GE(sodium_init(), 0);
  RelayProcess held;
  test_support::RefusingPort refusing_port;
  const std::string refusing = url_of_port(refusing_port.port());
  PathsOnFakeClock t(std::vector<std::string>{held.url(), refusing});
  ASSERT_TRUE(t.until([&] { return t.heard(held.url(), true) == 1 && t.heard(refusing, false) >= 1; }));
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{held.pid()};
  ::kill(held.pid(), SIGSTOP);
  // First probe at 15 s, unanswered at 20 s.
  for (int ms = 250; ms < 20000; ms += 250) {
    t.advance(250ms);
    t.io.poll();
    ASSERT_EQ(t.heard(held.url(), false), 0u) << "the link ended after " << ms << " ms: probed too early";
  }
  t.advance(250ms);
  EXPECT_TRUE(t.until([&] { return t.heard(held.url(), false) == 1; })) << "the link was not probed at 15 s";
}

enum class Other {
  // Nothing listens: its attempt fails at once.
  refused,
  // Takes the TCP connection and never answers.
  silent,
};

struct FirstChoiceCase {
  const char* name;
  Other other;
  // How long the first login takes on the clock (its relay held still
  // meanwhile).
  std::chrono::milliseconds login_takes;
  // How long after that login the home relay is chosen.
  std::chrono::milliseconds chosen_after;
};

class RelayPathsFirstChoice : public ::testing::TestWithParam<FirstChoiceCase> {};

TEST_P(RelayPathsFirstChoice, TheFirstHomeRelayIsChosenOnceAllAnsweredOrAfterAWaitAsLongAsTheFirstLogin) {
  const FirstChoiceCase c = GetParam();
  ASSERT_GE(sodium_init(), 0);
  RelayProcess live;
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
  test_support::RefusingPort refusing;
  const std::string other_url =
      c.other == Other::silent ? url_of_port(silent.local_endpoint().port()) : url_of_port(refusing.port());
  // The slow relay first in the list: the order does not make it home.
  ::kill(live.pid(), SIGSTOP);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{live.pid()};
  PathsOnFakeClock t(std::vector<std::string>{other_url, live.url()});
  if (c.other == Other::refused) {
    ASSERT_TRUE(t.until([&] { return t.heard(other_url, false) >= 1; }));
  }
  t.advance(c.login_takes);
  ::kill(live.pid(), SIGCONT);
  ASSERT_TRUE(t.until([&] { return t.heard(live.url(), true) == 1; })) << "the live relay's link did not come up";
  if (c.chosen_after > 0ms) {
    t.advance(c.chosen_after - 1ms);
    EXPECT_EQ(t.home(), "(none)") << "chosen before the wait was over";
    t.advance(1ms);
  }
  EXPECT_EQ(t.home(), live.url());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayPathsFirstChoice,
    ::testing::Values(
        // Every listed relay answered or failed: no wait.
        FirstChoiceCase{"the_other_failed", Other::refused, 700ms, 0ms},
        // The other one says nothing: as long again as the login took...
        FirstChoiceCase{"a_login_of_700_ms", Other::silent, 700ms, 700ms},
        // ...but at least 200 ms and at most 2 s.
        FirstChoiceCase{"a_quick_login", Other::silent, 0ms, 200ms},
        FirstChoiceCase{"a_slow_login", Other::silent, 5000ms, 2000ms}),
    [](const ::testing::TestParamInfo<FirstChoiceCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quorvels::overlay::paths_clock_test
