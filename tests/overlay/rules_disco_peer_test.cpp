// The per-peer path policy's edges, each a case that one changed rule
// would turn: trust up to and including its time, the hysteresis's
// millisecond, which pings are asked back, what unanswered connections on
// the relay path suspect, that the path in use keeps its place among the
// candidates, the bound on relay alternatives, the round that a lost relay
// starts, and the short pause again after an answer.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "overlay/discovery/disco_message.hpp"
#include "overlay/discovery/disco_peer.hpp"
#include "overlay/net/path.hpp"

namespace quorvels::overlay {
namespace {

constexpr uint64_t MS = 1'000'000ull;

SocketAddr direct(uint8_t n) { return SocketAddr::v4_addr({198, 51, 100, n}, 4000); }
SocketAddr relay_via(uint8_t n) { return relay_path_addr(n - 1u); }
SocketAddr relay_path() { return relay_via(1); }

uint64_t ms(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * MS; }

TEST(DiscoPeerRules, ChoiceAtTheEdgesOfTrustAndHysteresis) {
  const PathTimings t{};
  const auto a = direct(1), b = direct(2);
  struct Pong {
    SocketAddr from;
    uint64_t latency_ms;
    uint64_t at_ms;
  };
  struct Case {
    const char* name;
    std::vector<Pong> pongs;
    uint64_t choose_at_ms;
    SocketAddr expect;
  };
  const uint64_t trust = ms(t.trust) / MS;
  const std::vector<Case> cases = {
      {"trusted up to its last instant", {{a, 5, 100}}, 100 + trust, a},
      {"past it: the relay", {{a, 5, 100}}, 100 + trust + 1, relay_path()},
      // 3 ms beats 4 ms by a quarter, but not by a quarter and 1 ms.
      {"a quarter faster, without the millisecond more: stays", {{a, 4, 100}, {b, 3, 200}}, 300, a},
      {"a quarter and a millisecond faster: takes over", {{a, 20, 100}, {b, 14, 200}}, 300, b},
      {"faster, but by less than a quarter and a millisecond: stays", {{a, 20, 100}, {b, 16, 200}}, 300, a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPathState s(t);
    s.add_candidate(a, 0);
    s.add_candidate(b, 0);
    s.set_relay(relay_path());
    for (const auto& p : c.pongs) {
      s.on_pong(p.from, p.latency_ms * MS, p.at_ms * MS);
      s.choose(p.at_ms * MS);
    }
    s.choose(c.choose_at_ms * MS);
    EXPECT_EQ(s.chosen(), c.expect);
  }
}

TEST(DiscoPeerRules, OnlyAPingFromAnUntrustedCandidateNotProbedLatelyIsAskedBack) {
  const PathTimings t{};
  const uint64_t probe = ms(t.probe_interval);
  struct Case {
    const char* name;
    bool answered;            // a pong at 0 makes it trusted
    std::optional<uint64_t> pinged_at;  // our last ping to it
    uint64_t now;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"never pinged", false, std::nullopt, 1000 * MS, true},
      {"pinged just now", false, 1000 * MS, 1000 * MS + probe - 1, false},
      {"pinged a probe interval ago", false, 1000 * MS, 1000 * MS + probe, true},
      {"trusted", true, std::nullopt, 1000 * MS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPathState s(t);
    s.add_candidate(direct(1), 0);
    if (c.answered) s.on_pong(direct(1), MS, 0);
    if (c.pinged_at) s.on_ping_sent(direct(1), *c.pinged_at);
    EXPECT_EQ(s.ping_back(direct(1), c.now), c.expect);
  }
  PeerPathState s(t);
  EXPECT_FALSE(s.ping_back(direct(9), 0)) << "not a candidate";
}

TEST(DiscoPeerRules, UnansweredConnectionsOnTheRelaySuspectNoDirectPath) {
  // The peer's newest handshake came through the relay while a direct path
  // is still trusted: the relay carries the connections, and the relay
  // link's own liveness check answers for it.
  const PathTimings t{};
  PeerPathState s(t);
  s.add_candidate(direct(1), 0);
  s.set_relay(relay_path());
  s.on_pong(direct(1), MS, 10 * MS);
  s.choose(10 * MS);
  s.on_handshake(relay_path(), 20 * MS);
  s.choose(20 * MS);
  ASSERT_EQ(s.chosen(), relay_path());
  s.on_pong(direct(1), MS, 30 * MS);
  EXPECT_TRUE(s.on_unanswered(40 * MS).empty());
  EXPECT_TRUE(s.trusted(direct(1), 40 * MS + ms(t.suspect_wait) + MS)) << "suspected without a check";
}

TEST(DiscoPeerRules, ThePathInUseKeepsItsPlaceAmongTheCandidates) {
  // Without a relay, a network change leaves the peer on its direct path,
  // which no longer counts as answered; newcomers that fill the list make
  // room with others, never with it.
  const PathTimings t{};
  PeerPathState s(t);
  s.add_candidate(direct(1), 0);
  s.on_pong(direct(1), MS, 10 * MS);
  s.choose(10 * MS);
  s.forget_trust(20 * MS);
  s.choose(20 * MS);
  ASSERT_EQ(s.chosen(), direct(1));
  for (uint8_t i = 2; i < 2 + PeerPathState::MAX_CANDIDATES; ++i) s.add_candidate(direct(i), 30 * MS + i);
  s.on_pong(direct(1), MS, 100 * MS);
  EXPECT_TRUE(s.trusted(direct(1), 100 * MS)) << "the path in use was dropped from the candidates";
}

TEST(DiscoPeerRules, ALostRelaysAlternativesAreBoundedAndARoundStarts) {
  const PathTimings t{};
  const uint64_t probe = ms(t.probe_interval);
  PeerPathState s(t);
  s.add_candidate(direct(1), 0);
  s.set_relay(relay_path());
  // The round that the candidate started is over: its tries are spent.
  for (uint64_t now = 0; now < 4 * probe; now += probe) {
    for (const auto& p : s.due(now).pings) s.on_ping_sent(p, now);
  }
  const uint64_t lost = 4 * probe;
  ASSERT_TRUE(s.due(lost).pings.empty());
  std::vector<SocketAddr> others;
  for (uint8_t i = 2; i < 2 + PeerPathState::MAX_RELAY_ALTERNATIVES + 3; ++i) others.push_back(relay_via(i));
  ASSERT_TRUE(s.relay_lost(others, lost));
  std::map<SocketAddr, int> pinged;
  bool direct_again = false;
  for (uint64_t now = lost; now < lost + ms(t.round_interval) - 1; now += probe / 4) {
    for (const auto& p : s.due(now).pings) {
      s.on_ping_sent(p, now);
      if (p == direct(1)) direct_again = true;
      if (p != direct(1) && p != relay_path()) pinged[p] += 1;
    }
  }
  EXPECT_EQ(pinged.size(), PeerPathState::MAX_RELAY_ALTERNATIVES);
  for (const auto& [addr, times] : pinged) EXPECT_EQ(times, t.probe_tries) << addr.to_string();
  EXPECT_TRUE(direct_again) << "losing the relay started no round";
}

TEST(DiscoPeerRules, AnAnswerBringsTheShortPauseBetweenRoundsBack) {
  // Nothing answers for long enough that rounds are the longest pause
  // apart; then one pong, nothing chosen on it: the next round comes after
  // the shortest pause again.
  const PathTimings t{};
  PeerPathState s(t);
  s.add_candidate(direct(1), 0);
  std::vector<uint64_t> starts;
  auto run_until = [&](uint64_t from, uint64_t to) {
    for (uint64_t now = from; now < to; now += 100 * MS) {
      auto d = s.due(now);
      for (const auto& p : d.pings) s.on_ping_sent(p, now);
      if (d.call_me_maybe) starts.push_back(now);
    }
  };
  run_until(0, 200'000 * MS);
  ASSERT_GE(starts.size(), 2u);
  ASSERT_EQ(starts.back() - starts[starts.size() - 2], ms(t.round_interval_max));
  const uint64_t last_round = starts.back();
  s.on_pong(direct(1), MS, last_round + 100 * MS);
  starts.clear();
  run_until(last_round + 200 * MS, last_round + 100'000 * MS);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.front() - last_round, ms(t.round_interval));
}

TEST(DiscoPeerRules, AMoveThatAnEventMakesStartsARoundAtOnce) {
  // A round started a second ago (a call-me-maybe, say), so none is due
  // for seconds: the move itself must start the next one, which pings the
  // other candidates and asks for a call-me-maybe.
  const PathTimings t{};
  const uint64_t trust = ms(t.trust);
  struct Case {
    const char* name;
    bool by_handshake;  // else the path in use stops answering
  };
  for (const Case c : {Case{"the path in use stopped answering", false}, Case{"a handshake came another way", true}}) {
    SCOPED_TRACE(c.name);
    PeerPathState s(t);
    s.add_candidate(direct(1), 0);
    s.add_candidate(direct(2), 0);
    s.set_relay(relay_path());
    s.on_pong(direct(1), MS, 10 * MS);
    s.choose(10 * MS);
    ASSERT_EQ(s.chosen(), direct(1));
    const uint64_t at = c.by_handshake ? 2000 * MS : 10 * MS + trust + MS;
    s.start_round(at - 1000 * MS);
    for (const auto& p : s.due(at - 1000 * MS).pings) s.on_ping_sent(p, at - 1000 * MS);
    if (c.by_handshake) s.on_handshake(direct(3), at);
    auto moved = s.choose(at);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(s.due(at).call_me_maybe) << "no round started with the move";
  }
}

TEST(DiscoPeerRules, ACallMeMaybeWithMoreCandidatesThanTheLimitIsRefused) {
  auto body = [](size_t n) {
    std::vector<uint8_t> b{0x03, static_cast<uint8_t>(n)};
    for (size_t i = 0; i < n; ++i) {
      const std::array<uint8_t, 7> a{4, 192, 0, 2, static_cast<uint8_t>(i + 1), 0x10, 0x00};
      b.insert(b.end(), a.begin(), a.end());
    }
    return b;
  };
  EXPECT_TRUE(decode_disco_message(body(MAX_DISCO_CANDIDATES))) << "the control";
  EXPECT_FALSE(decode_disco_message(body(MAX_DISCO_CANDIDATES + 1)));
}

}  // namespace
}  // namespace quorvels::overlay
