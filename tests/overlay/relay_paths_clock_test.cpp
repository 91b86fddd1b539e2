// The relay side of an endpoint's paths on a fake clock, with real relays of
// ours: what discovery is told when links go down (a link we drop after a
// change of network is not a relay lost; a relay that dies is, and another
// relay takes over as home), and when the first home relay is chosen (at
// once when every listed relay answered or failed, else a wait as long as
// the first login took, within 200 ms and 2 s, measured on the clock).
// Also: which links to peers' relays count as idle, the sender a packet
// through a link is routed under, what "online" means and when a wait for
// it ends (the home relay's link back, or every relay refused us), and the
// public address forgotten at a change of network.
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
      // What no connection takes: here, every packet that came in.
      paths->start([this](UdpSocket*, const SocketAddr& from, std::span<uint8_t> packet, const ngtcp2_version_cid&,
                          int) { arrived.emplace_back(from, std::string(packet.begin(), packet.end())); });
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
  // Packets that came in, with the address they came from.
  std::vector<std::pair<SocketAddr, std::string>> arrived;
  // This endpoint's id (its key seed is all nines).
  static EndpointId id() {
    std::array<uint8_t, 32> seed{};
    seed.fill(9);
    return public_key_of(seed);
  }
};

// A QUIC long header packet that no connection takes: it goes to the
// fixture's record of what came in.
std::vector<uint8_t> unclaimed(const std::string& text) {
  std::vector<uint8_t> p;
  p.reserve(text.size() + 1);
  p.push_back(0xc3);
  for (char c : text) p.push_back(static_cast<uint8_t>(c));
  return p;
}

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

TEST(RelayPathsOnAClock, ALinkToAPeersRelayThatKeepsBringingPacketsStaysThoughWeSendNothingMore) {
  // One packet of ours opens the link; afterwards only the peer sends, a
  // packet every minute of the clock. Idle means no packets either way, so
  // the link stays well past five minutes after our packet.
  ASSERT_GE(sodium_init(), 0);
  RelayProcess listed;
  RelayProcess peers_relay;
  PathsOnFakeClock t(std::vector<std::string>(1, listed.url()));
  ASSERT_TRUE(t.until([&] { return t.heard(listed.url(), true) == 1; }));
  auto peer = test_support::connect_client(t.io, peers_relay, 5);
  auto through = t.relays->path_through(peers_relay.url(), peer->id());
  ASSERT_TRUE(through);
  const auto hello = unclaimed("hello");
  t.relays->send_relayed(*through, hello.data(), hello.size(), hello.size());
  auto first = test_support::next_packet(t.io, *peer);
  EXPECT_EQ(first.src, PathsOnFakeClock::id());
  auto opened = [&] {
    auto up = t.relays->relays_up();
    return std::find(up.begin(), up.end(), peers_relay.url()) != up.end();
  };
  ASSERT_TRUE(opened());
  for (int minute = 1; minute <= 8; ++minute) {
    t.advance(std::chrono::minutes(1));
    ASSERT_TRUE(opened()) << "the link was closed after " << minute << " min though a packet came a minute before";
    const auto packet = unclaimed("minute " + std::to_string(minute));
    ASSERT_TRUE(peer->send(PathsOnFakeClock::id(), packet));
    ASSERT_TRUE(t.until([&] { return t.arrived.size() == static_cast<size_t>(minute); })) << "no packet after " << minute << " min";
    EXPECT_EQ(t.arrived.back().first, *through) << "not under the peer's relay path";
  }
  peer->close();
}

TEST(RelayPathsOnAClock, EachPacketThroughALinkIsRoutedUnderTheSenderItsRelayVouchesFor) {
  // Two peers on one relay, their packets interleaved: each one comes in
  // under the relay path of (that relay, its own sender), never under the
  // one of the packet before it.
  ASSERT_GE(sodium_init(), 0);
  RelayProcess relay;
  PathsOnFakeClock t(std::vector<std::string>(1, relay.url()));
  ASSERT_TRUE(t.until([&] { return t.heard(relay.url(), true) == 1; }));
  auto a = test_support::connect_client(t.io, relay, 1);
  auto b = test_support::connect_client(t.io, relay, 2);
  const auto via_a = t.relays->path_through(relay.url(), a->id());
  const auto via_b = t.relays->path_through(relay.url(), b->id());
  ASSERT_TRUE(via_a && via_b);
  ASSERT_NE(*via_a, *via_b);
  const std::pair<RelayClient*, std::string> sent[] = {
      {a.get(), "a1"}, {a.get(), "a2"}, {b.get(), "b1"}, {a.get(), "a3"}, {b.get(), "b2"}, {b.get(), "b3"}};
  for (const auto& [from, text] : sent) {
    const size_t before = t.arrived.size();
    ASSERT_TRUE(from->send(PathsOnFakeClock::id(), unclaimed(text)));
    ASSERT_TRUE(t.until([&] { return t.arrived.size() == before + 1; })) << text << " did not arrive";
    EXPECT_EQ(t.arrived.back().second, "\xc3" + text);
    EXPECT_EQ(t.arrived.back().first, from == a.get() ? *via_a : *via_b) << text << " came in under another sender";
  }
  a->close();
  b->close();
}

TEST(RelayPathsOnAClock, OnlineMeansTheHomeRelaysLinkIsUpAndAWaitEndsWhenItIsBack) {
  ASSERT_GE(sodium_init(), 0);
  test_support::RefusingPort held(true);
  const uint16_t port = held.port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto relay = std::make_unique<RelayProcess>(std::vector<std::string>{}, listen);
  const std::string url = relay->url();
  PathsOnFakeClock t(std::vector<std::string>(1, url));
  ASSERT_TRUE(t.until([&] { return t.heard(url, true) == 1; }));
  ASSERT_EQ(t.home(), url);
  // Waits on the strand; the outcome is posted to the test's executor.
  auto wait_online = [&](std::optional<Status>* out) {
    asio::post(t.strand, [&t, out] {
      t.relays->wait_online(Waiter<Status>([out](Status s) { out->emplace(std::move(s)); },
                                           std::make_shared<CancelHook>(), t.io.get_executor()));
    });
    while (t.io.poll() > 0) {
    }
  };
  std::optional<Status> while_up;
  wait_online(&while_up);
  ASSERT_TRUE(while_up) << "not online while the home relay's link was up";
  EXPECT_TRUE(while_up->ok());

  // The relay dies: it stays home (there is no other), but not online.
  relay->stop(SIGKILL);
  ASSERT_TRUE(t.until([&] { return t.heard(url, false) >= 1; }));
  ASSERT_EQ(t.home(), url);
  std::optional<Status> while_down;
  wait_online(&while_down);
  EXPECT_FALSE(while_down) << "online while the home relay's link was down";

  // Back where it was: the link comes back after its pause, and the wait ends.
  relay = std::make_unique<RelayProcess>(std::vector<std::string>{}, listen);
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (t.heard(url, true) < 2 && std::chrono::steady_clock::now() < limit) {
    t.advance(1s);
    t.io.run_for(5ms);
  }
  ASSERT_EQ(t.heard(url, true), 2u) << "the link did not come back";
  ASSERT_TRUE(t.until([&] { return while_down.has_value(); })) << "the wait did not end when the home relay was back";
  EXPECT_TRUE(while_down->ok());
}

TEST(RelayPathsOnAClock, AChangeOfNetworkForgetsThePublicAddressUntilTheRelaysStunPortSaysItAgain) {
  // The home relay's STUN port tells the public address. After a change of
  // network it may be another: the old one is dropped at once, and the one
  // STUN tells after the links are back takes its place.
  ASSERT_GE(sodium_init(), 0);
  RelayProcess relay;
  PathsOnFakeClock t(std::vector<std::string>(1, relay.url()));
  ASSERT_TRUE(t.until([&] { return t.relays->reflexive_addrs().size() == 1; })) << "no public address from STUN";
  const SocketAddr told = t.relays->reflexive_addrs().front();
  // Held still, the relay answers neither the new login nor STUN yet.
  struct Resume {
    pid_t pid;
    bool held = true;
    void now() {
      if (std::exchange(held, false)) ::kill(pid, SIGCONT);
    }
    ~Resume() { now(); }
  } resume{relay.pid()};
  ::kill(relay.pid(), SIGSTOP);
  t.relays->network_changed();
  EXPECT_TRUE(t.relays->reflexive_addrs().empty()) << "the public address outlived the change of network";
  resume.now();
  ASSERT_TRUE(t.until([&] { return t.relays->reflexive_addrs().size() == 1; })) << "STUN was not asked again";
  EXPECT_EQ(t.relays->reflexive_addrs().front(), told);
}

TEST(RelayPathsOnAClock, ARefusalEndsTheOnlineWaitAndIsForgottenOnceTheRelayTakesUs) {
  // A relay with an allow list that does not name us answers the login with
  // a Goodbye: a refusal. When every listed relay refused, the online wait
  // ends with it at once. Listed later (the relay reads its list again), the
  // link comes up and the refusal is no more.
  ASSERT_GE(sodium_init(), 0);
  char pattern[] = "/tmp/quorvels-refusal-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  const auto list = dir / "allowed-ids";
  auto write_list = [&](const std::string& text) {
    std::ofstream(dir / "new") << text;
    std::filesystem::rename(dir / "new", list);
  };
  write_list("# nobody yet\n");
  RelayProcess relay(std::vector<std::string>{"--allowed-ids", list.string()});
  PathsOnFakeClock t(std::vector<std::string>(1, relay.url()));
  std::optional<Status> online;
  asio::post(t.strand, [&t, &online] {
    t.relays->wait_online(Waiter<Status>([&online](Status s) { online.emplace(std::move(s)); },
                                         std::make_shared<CancelHook>(), t.io.get_executor()));
  });
  // The wait may have begun after the first refusal: it ends at the next
  // attempt's, after a pause on the clock.
  const auto refused_by = std::chrono::steady_clock::now() + 20s;
  while (!online && std::chrono::steady_clock::now() < refused_by) {
    t.advance(1s);
    t.io.run_for(5ms);
  }
  ASSERT_TRUE(online) << "the online wait did not end at the refusal";
  ASSERT_FALSE(online->ok());
  EXPECT_EQ(online->error().kind(), ErrorKind::refused);
  auto refusal = t.relays->refusal();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind(), ErrorKind::refused);

  write_list(PathsOnFakeClock::id().to_text() + "\n");
  const std::string reloads = "quorvels_relay_allowed_ids_reloads_total{result=\"ok\"}";
  const double before = relay.metric(reloads);
  ::kill(relay.pid(), SIGHUP);
  ASSERT_TRUE(t.until([&] { return relay.metric(reloads) == before + 1; })) << "the relay did not read its list again";
  const auto up_by = std::chrono::steady_clock::now() + 20s;
  while (t.heard(relay.url(), true) == 0 && std::chrono::steady_clock::now() < up_by) {
    t.advance(1s);
    t.io.run_for(5ms);
  }
  ASSERT_EQ(t.heard(relay.url(), true), 1u) << "the link did not come up once we were listed";
  EXPECT_FALSE(t.relays->refusal()) << "the refusal outlived the login the relay took";
  EXPECT_TRUE(t.relays->link_errors().empty());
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
