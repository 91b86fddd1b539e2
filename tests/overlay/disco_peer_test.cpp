// The per-peer path choice and probing schedule, driven with a made-up
// clock: which path is chosen (and why), when trust ends, what is pinged
// when, and the bounds on candidates and pings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "overlay/discovery/disco_peer.hpp"
#include "overlay/net/path.hpp"

namespace quorvels::overlay {
namespace {

// Times handed to the path state count a million units per millisecond. The tests write
// milliseconds and multiply by this, also for the counts taken from PathTimings.
constexpr uint64_t MS = 1'000'000ull;

SocketAddr direct(uint8_t n) { return SocketAddr::v4_addr({198, 51, 100, n}, 4000); }
SocketAddr relay_path() { return relay_path_addr(0); }

PathTimings timings() { return PathTimings{}; }

// One event in a script for the choice table.
struct Step {
  // A pong uses the address and the latency, a handshake only the address, and forget and wait
  // neither. A wait just lets the clock advance before the next choice.
  enum Kind { pong, handshake, forget, wait } kind;
  SocketAddr addr{};
  uint64_t latency_ms = 0;
  // Measured from the start of the case, not from the previous step.
  uint64_t at_ms = 0;
};

// One row of the table: the starting setup, the events in time order, and the path and reason
// expected at the end.
struct ChoiceCase {
  const char* name;
  bool with_relay;
  std::vector<SocketAddr> candidates;
  std::vector<Step> steps;
  // Chosen after the last step; nothing: no choice.
  std::optional<SocketAddr> expect;
  // Why the last change happened ("" when the last step changed nothing).
  std::string why;
};

TEST(DiscoPeer, ChoiceFollowsAnswersLatencyAndTrust) {
  const auto a = direct(1), b = direct(2), c = direct(3);
  // The times fit the default PathTimings: an answer at 100 ms still counts 6999 ms later but not
  // 7001 ms later, so a new default trust time means new numbers here. Saving 3 ms of 20 does not
  // move the path, while saving 15 does. In the case with a 5 ms and a 50 ms path, the first last
  // answered at 100 and has expired by 7200, while the second answered at 4000 and takes over
  // despite its latency.
  const std::vector<ChoiceCase> cases = {
      {"nothing answered, no relay", false, {a, b}, {{Step::wait, {}, 0, 100}}, std::nullopt, ""},
      {"nothing answered: the relay", true, {a, b}, {{Step::wait, {}, 0, 100}}, relay_path(), "no direct path answers"},
      {"a pong makes a path usable", true, {a, b}, {{Step::pong, b, 20, 100}}, b, "answered a ping"},
      {"lowest latency of the first answers", true, {a, b, c},
       {{Step::pong, a, 30, 100}, {Step::pong, b, 10, 100}, {Step::pong, c, 20, 100}}, b, ""},
      {"a slightly faster path does not take over", true, {a, b},
       {{Step::pong, a, 20, 100}, {Step::pong, b, 17, 200}}, a, ""},
      {"a clearly faster path takes over", true, {a, b},
       {{Step::pong, a, 20, 100}, {Step::pong, b, 5, 200}}, b, "lower latency"},
      {"silence past the trust time: back to the relay", true, {a},
       {{Step::pong, a, 5, 100}, {Step::wait, {}, 0, 100 + 7001}}, relay_path(), "direct path stopped answering"},
      {"within the trust time: still direct", true, {a},
       {{Step::pong, a, 5, 100}, {Step::wait, {}, 0, 100 + 6999}}, a, ""},
      {"answering again: direct again", true, {a},
       {{Step::pong, a, 5, 100}, {Step::wait, {}, 0, 8000}, {Step::pong, a, 6, 9000}}, a, "answered a ping"},
      {"silence without a relay keeps the last path", false, {a},
       {{Step::pong, a, 5, 100}, {Step::wait, {}, 0, 60000}}, a, ""},
      {"a faster path that stopped answering loses to a slower live one", true, {a, b},
       {{Step::pong, a, 5, 100}, {Step::pong, b, 50, 100}, {Step::wait, {}, 0, 4000}, {Step::pong, b, 50, 4000},
        {Step::wait, {}, 0, 7200}},
       b, "answered a ping"},
      {"a handshake from a direct address counts as an answer", true, {}, {{Step::handshake, a, 0, 100}}, a,
       "handshake came this way"},
      {"a handshake through the relay", false, {a}, {{Step::handshake, relay_path(), 0, 100}}, relay_path(),
       "handshake came this way"},
      // A peer that restarted or moved keeps its id: its newest handshake
      // says where it is, whatever the old path's trust.
      {"a newer handshake moves a trusted path", true, {a},
       {{Step::pong, a, 5, 100}, {Step::handshake, b, 0, 200}}, b, "handshake came this way"},
      {"the old path's earlier answers do not take the peer back", true, {a},
       {{Step::pong, a, 1, 100}, {Step::handshake, b, 0, 200}, {Step::wait, {}, 0, 300}, {Step::pong, b, 9, 400}},
       b, ""},
      {"the old path is trusted again once it answers anew", true, {a},
       {{Step::pong, a, 1, 100}, {Step::handshake, b, 0, 200}, {Step::pong, b, 9, 400}, {Step::pong, a, 1, 500}}, a,
       "lower latency"},
      {"a newer handshake through the relay leaves a trusted direct path", true, {a},
       {{Step::pong, a, 5, 100}, {Step::handshake, relay_path(), 0, 200}}, relay_path(), "handshake came this way"},
      {"the old path's earlier answers do not take the peer back from the relay", true, {a},
       {{Step::pong, a, 1, 100}, {Step::handshake, relay_path(), 0, 200}, {Step::wait, {}, 0, 300}}, relay_path(),
       ""},
      {"once moved, answers choose again", true, {a},
       {{Step::pong, a, 5, 100}, {Step::handshake, relay_path(), 0, 200}, {Step::pong, a, 5, 300}}, a,
       "answered a ping"},
      {"a network change drops trust", true, {a},
       {{Step::pong, a, 5, 100}, {Step::forget, {}, 0, 200}}, relay_path(), "local network changed"},
      {"a pong from a stranger address changes nothing", true, {a},
       {{Step::pong, direct(9), 1, 100}}, relay_path(), "no direct path answers"},
  };
  for (const auto& tc : cases) {
    // Each case gets a fresh state, so no trust or choice carries over from the row before.
    PeerPathState s(timings());
    for (const auto& cand : tc.candidates) s.add_candidate(cand, 0);
    if (tc.with_relay) s.set_relay(relay_path());
    std::string why;
    for (const auto& step : tc.steps) {
      const uint64_t now = step.at_ms * MS;
      switch (step.kind) {
        case Step::pong:
          s.on_pong(step.addr, step.latency_ms * MS, now);
          break;
        case Step::handshake:
          s.on_handshake(step.addr, now);
          break;
        case Step::forget:
          s.forget_trust(now);
          break;
        case Step::wait:
          break;
      }
      // The choice is made after every step, not once at the end, so intermediate moves happen as
      // they would in use. With answers of 30, 10 and 20 ms the path goes to the first, moves to
      // the second, and the third changes nothing.
      auto change = s.choose(now);
      // Overwritten on every step, so an earlier move leaves no reason behind when the last step
      // keeps the path.
      why = change ? change->why : "";
      if (change) {
        // A reported change must already be in effect: chosen() has to return the new path as soon
        // as choose() does.
        EXPECT_EQ(change->to, *s.chosen()) << tc.name;
        EXPECT_EQ(change->direct, !is_relay_path(change->to)) << tc.name;
      }
    }
    // Both sides are optional, so a case without any usable path compares empty with empty.
    EXPECT_EQ(s.chosen(), tc.expect) << tc.name;
    EXPECT_EQ(why, tc.why) << tc.name;
  }
}

TEST(DiscoPeer, ChangesReportTheMeasuredLatency) {
  PeerPathState s(timings());
  s.add_candidate(direct(1), 0);
  s.set_relay(relay_path());
  // The relay path is pinged and measured like a direct one, which is why the first change can
  // report 40 ms.
  s.on_pong(relay_path(), 40 * MS, 10 * MS);
  auto first = s.choose(10 * MS);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->latency, 40 * MS);
  s.on_pong(direct(1), 3 * MS, 20 * MS);
  auto second = s.choose(20 * MS);
  ASSERT_TRUE(second);
  // The second change names the path it leaves as well as the new one with its own 3 ms.
  EXPECT_EQ(second->from, relay_path());
  EXPECT_EQ(second->latency, 3 * MS);
}

TEST(DiscoPeer, CandidatesAreBounded) {
  PeerPathState s(timings());
  EXPECT_FALSE(s.add_candidate(SocketAddr::v4_addr({198, 51, 100, 1}, 0), 0)) << "port 0";
  EXPECT_FALSE(s.add_candidate(relay_path(), 0)) << "relay path";
  EXPECT_TRUE(s.add_candidate(direct(1), 0));
  EXPECT_FALSE(s.add_candidate(direct(1), 1)) << "duplicate";
  // With direct(1) already in, numbers 2 to MAX_CANDIDATES fill the table exactly. Each is added
  // at a later time than the one before, which makes direct(2) the oldest once direct(1) has
  // answered.
  for (uint8_t i = 2; i <= PeerPathState::MAX_CANDIDATES; ++i) EXPECT_TRUE(s.add_candidate(direct(i), i));
  EXPECT_EQ(s.candidate_count(), PeerPathState::MAX_CANDIDATES);
  // A newcomer replaces the oldest that never answered (direct(1) answered).
  s.on_pong(direct(1), MS, 100);
  EXPECT_TRUE(s.add_candidate(direct(200), 200));
  EXPECT_EQ(s.candidate_count(), PeerPathState::MAX_CANDIDATES);
  // Still trusted after the replacement, so an older candidate that has answered is passed over in
  // favour of a younger silent one.
  EXPECT_TRUE(s.trusted(direct(1), 200));
  // Adding succeeds only for an address that is absent, so success shows that direct(2) was
  // dropped. The table is full again at this point, so this call in turn pushes out direct(3), the
  // oldest silent one left.
  EXPECT_TRUE(s.add_candidate(direct(2), 300)) << "direct(2) was the one replaced";
  // When every candidate answered, there is no room.
  for (uint8_t i = 3; i <= PeerPathState::MAX_CANDIDATES; ++i) s.on_pong(direct(i), MS, 400);
  s.on_pong(direct(200), MS, 400);
  s.on_pong(direct(2), MS, 400);
  EXPECT_FALSE(s.add_candidate(direct(201), 500));
}

TEST(DiscoPeer, RoundsPingEachCandidateAFewTimesThenBackOff) {
  const PathTimings t = timings();
  PeerPathState s(t);
  s.add_candidate(direct(1), 0);
  s.add_candidate(direct(2), 0);
  s.set_relay(relay_path());
  const uint64_t probe = static_cast<uint64_t>(t.probe_interval.count()) * MS;

  // The first call starts a round at once: every candidate and the relay are pinged, and the peer
  // is asked to call back.
  auto first = s.due(0);
  EXPECT_EQ(first.pings, (std::vector<SocketAddr>{direct(1), direct(2), relay_path()}));
  EXPECT_TRUE(first.call_me_maybe);
  // due() only says what to ping; the sender reports each ping through on_ping_sent, and the
  // spacing of the retries is counted from there.
  for (const auto& p : first.pings) s.on_ping_sent(p, 0);
  // Not again before the probe interval...
  EXPECT_TRUE(s.due(probe - 1).pings.empty());
  EXPECT_FALSE(s.due(probe - 1).call_me_maybe);
  // ...then once per interval, probe_tries times in all, until the next round.
  const uint64_t round = static_cast<uint64_t>(t.round_interval.count()) * MS;
  // Starts at one for the pings already sent at time zero.
  int tries = 1;
  // Stops short of the round interval, because the next round would ping again and spoil the
  // count.
  for (uint64_t now = probe; now < round; now += probe) {
    auto d = s.due(now);
    EXPECT_FALSE(d.call_me_maybe);
    if (d.pings.empty()) continue;
    // Retries go to the silent candidates only; the relay had its ping at the start of the round.
    EXPECT_EQ(d.pings, (std::vector<SocketAddr>{direct(1), direct(2)}));
    for (const auto& p : d.pings) s.on_ping_sent(p, now);
    ++tries;
  }
  EXPECT_EQ(tries, t.probe_tries);
}

TEST(DiscoPeer, RoundsComeFurtherApartWhileNothingAnswers) {
  PeerPathState s(timings());
  s.add_candidate(direct(1), 0);
  std::vector<uint64_t> starts;
  for (uint64_t now = 0; now < 200'000 * MS; now += 100 * MS) {
    auto d = s.due(now);
    for (const auto& p : d.pings) s.on_ping_sent(p, now);
    // Each round asks for one call-me-maybe, so this flag marks where a round starts.
    if (d.call_me_maybe) starts.push_back(now / MS);
  }
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
  ASSERT_GE(gaps.size(), 5u);
  // The pause doubles from 5 s and stops at 30 s where doubling would give 40. Rounds therefore
  // start at 0, 5, 15, 35 and 65 s and then every 30 s, which puts eight gaps into the 200 s.
  EXPECT_EQ(gaps.at(0), 5000u);
  EXPECT_EQ(gaps.at(1), 10000u);
  EXPECT_EQ(gaps.at(2), 20000u);
  EXPECT_EQ(gaps.at(3), 30000u);
  EXPECT_EQ(gaps.back(), 30000u);
  // An answer brings the short pause back.
  s.on_pong(direct(1), MS, 200'000 * MS);
  s.forget_trust(200'000 * MS);
  EXPECT_TRUE(s.due(200'000 * MS).call_me_maybe) << "a network change starts a round";
  uint64_t next = 0;
  // Begins one step later, so the round just started is not found again; the loop ends at the
  // first new one.
  for (uint64_t now = 200'100 * MS; now < 300'000 * MS && next == 0; now += 100 * MS) {
    if (s.due(now).call_me_maybe) next = now / MS;
  }
  EXPECT_EQ(next, 205'000u);
}

TEST(DiscoPeer, ThePathInUseGetsHeartbeats) {
  const PathTimings t = timings();
  PeerPathState s(t);
  s.add_candidate(direct(1), 0);
  s.set_relay(relay_path());
  const uint64_t heartbeat = static_cast<uint64_t>(t.heartbeat.count()) * MS;
  auto d = s.due(0);
  for (const auto& p : d.pings) s.on_ping_sent(p, 0);
  s.on_pong(direct(1), MS, MS);
  ASSERT_TRUE(s.choose(MS));
  // The heartbeats below belong to the chosen path, so the test stops here if the direct path was
  // not taken.
  ASSERT_EQ(s.chosen(), direct(1));
  // Over a minute on the path: a heartbeat every interval, answered.
  int heartbeats = 0;
  for (uint64_t now = 100 * MS; now <= 59'000 * MS; now += 100 * MS) {
    for (const auto& p : s.due(now).pings) {
      // The relay and the regular rounds add no pings of their own while the direct path keeps
      // answering.
      EXPECT_EQ(p, direct(1));
      s.on_ping_sent(p, now);
      // Answering 1 ms after each ping keeps the trust from running out, so the choice below has
      // no reason to move.
      s.on_pong(p, MS, now + MS);
      ++heartbeats;
    }
    EXPECT_FALSE(s.choose(now + MS)) << "stays at " << now / MS;
  }
  // Integer division counts the full intervals in 59 s. The loop moves in steps of 100 ms, so a
  // heartbeat that is not a multiple of that would be sent late and could lower the count.
  EXPECT_EQ(heartbeats, static_cast<int>(59'000 * MS / heartbeat));
}

// After an outage the path that was in use comes back within a heartbeat,
// not after the rounds' back-off; a restarted peer's old port is let go.
TEST(DiscoPeer, TheLostPathIsWatchedEveryHeartbeatForAWhile) {
  const PathTimings t = timings();
  const uint64_t heartbeat = static_cast<uint64_t>(t.heartbeat.count()) * MS;
  const uint64_t watch = static_cast<uint64_t>(t.lost_path_watch.count()) * MS;
  // direct(1) answers, is chosen, then falls silent; direct(2) never answers.
  const auto lost_at = [&](PeerPathState& s) {
    s.add_candidate(direct(1), 0);
    s.add_candidate(direct(2), 0);
    s.set_relay(relay_path());
    for (const auto& p : s.due(0).pings) s.on_ping_sent(p, 0);
    s.on_pong(direct(1), MS, MS);
    EXPECT_TRUE(s.choose(MS));
    for (uint64_t now = 100 * MS;; now += 100 * MS) {
      for (const auto& p : s.due(now).pings) s.on_ping_sent(p, now);
      if (auto ch = s.choose(now)) {
        EXPECT_EQ(ch->why, "direct path stopped answering");
        return now;
      }
    }
  };
  // Runs the schedule from `from` to `to`; the longest time without a ping
  // to each candidate.
  const auto longest_gaps = [](PeerPathState& s, uint64_t from, uint64_t to) {
    // Starting both at `from` counts the wait before the first ping as a gap. The relay may turn
    // up among the pings as well and gets an entry starting at zero, but the callers read only the
    // two direct paths.
    std::map<SocketAddr, uint64_t> last{{direct(1), from}, {direct(2), from}}, longest;
    for (uint64_t now = from; now < to; now += 100 * MS) {
      for (const auto& p : s.due(now).pings) {
        s.on_ping_sent(p, now);
        longest[p] = std::max(longest[p], now - last[p]);
        last[p] = now;
      }
    }
    // The stretch after the last ping counts too; without it a candidate never pinged would show a
    // gap of zero instead of the whole window.
    for (auto& [addr, at] : last) longest[addr] = std::max(longest[addr], to - at);
    return longest;
  };
  {
    PeerPathState s(t);
    const uint64_t lost = lost_at(s);
    // The window covers exactly the watch that follows the loss of the path.
    auto gaps = longest_gaps(s, lost, lost + watch);
    EXPECT_LE(gaps[direct(1)], heartbeat);
    EXPECT_GT(gaps[direct(2)], 5 * heartbeat) << "only the path that was in use is watched";
    // Continues on the same state, so the 60 s begin where the watch ends and the back-off already
    // reached stays in force.
    gaps = longest_gaps(s, lost + watch, lost + watch + 60'000 * MS);
    EXPECT_GT(gaps[direct(1)], 5 * heartbeat) << "after the watch it is one candidate of the rounds again";
    // It answers: direct again at once.
    const uint64_t back = lost + watch + 60'000 * MS;
    // One pong is enough to return, without waiting for a new round.
    s.on_pong(direct(1), MS, back);
    auto ch = s.choose(back);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->to, direct(1));
  }
  {
    // A handshake through the relay: the peer restarted, its old port is dead.
    PeerPathState s(t);
    const uint64_t lost = lost_at(s);
    // This handshake arrives while the watch is still running and ends it early.
    s.on_handshake(relay_path(), lost + 100 * MS);
    s.choose(lost + 100 * MS);
    // Starts after the handshake but stops where the watch would have ended, so a gap beyond five
    // heartbeats can only mean that the watch was dropped.
    auto gaps = longest_gaps(s, lost + 200 * MS, lost + watch);
    EXPECT_GT(gaps[direct(1)], 5 * heartbeat) << "the rounds only";
  }
}

// A peer killed and started again elsewhere: its old addresses, all of
// one dead process, are given up within suspect_wait of the connections'
// unanswered probes, not when their trust runs out seconds later.
TEST(DiscoPeer, UnansweredConnectionsGetTheTrustedPathsCheckedAtOnce) {
  const PathTimings t = timings();
  const uint64_t wait = static_cast<uint64_t>(t.suspect_wait.count()) * MS;
  const auto a = direct(1), b = direct(2);
  struct Case {
    const char* name;
    bool a_answers, b_answers;
    SocketAddr expect;
  };
  const Case cases[] = {
      {"neither answers: the relay", false, false, relay_path()},
      {"the one in use answers: it stays", true, false, a},
      {"only the other answers: it takes over", false, true, b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPathState s(t);
    s.add_candidate(a, 0);
    s.add_candidate(b, 0);
    s.set_relay(relay_path());
    s.on_pong(a, 1 * MS, 10 * MS);
    s.on_pong(b, 2 * MS, 10 * MS);
    // Both paths have answered by now, and the first is chosen for its 1 ms against 2 ms.
    s.choose(10 * MS);
    ASSERT_EQ(s.chosen(), a);
    const uint64_t at = 100 * MS;
    auto suspects = s.on_unanswered(at);
    // Both trusted paths come back for checking, not just the one in use; otherwise the other
    // could take over on an answer from before the peer went away.
    EXPECT_EQ(suspects, (std::vector<SocketAddr>{a, b}));
    EXPECT_TRUE(s.on_unanswered(at + MS).empty()) << "checked once, not once per probe";
    // Halfway through the wait, so the answer counts as a reply to the check.
    if (c.a_answers) s.on_pong(a, 1 * MS, at + wait / 2);
    if (c.b_answers) s.on_pong(b, 2 * MS, at + wait / 2);
    // At exactly the end of the wait the old choice still holds, even where nothing has answered.
    EXPECT_FALSE(s.choose(at + wait)) << "nothing moves within the wait";
    // One millisecond later a suspect that stayed silent has lost its trust. If both did, only the
    // relay is left; if the second answered, it wins although it is slower.
    s.choose(at + wait + MS);
    EXPECT_EQ(s.chosen(), c.expect);
  }
  // On the relay path the link's own liveness check answers for it.
  PeerPathState s(t);
  s.add_candidate(a, 0);
  s.set_relay(relay_path());
  s.choose(100 * MS);
  ASSERT_EQ(s.chosen(), relay_path());
  EXPECT_TRUE(s.on_unanswered(200 * MS).empty());
}

TEST(DiscoPeer, PingsPerCallAreCapped) {
  PeerPathState s(timings());
  // No relay is set, so every ping counted below goes to a candidate.
  for (uint8_t i = 1; i <= PeerPathState::MAX_CANDIDATES; ++i) s.add_candidate(direct(i), 0);
  size_t total = 0;
  // Four calls, at 0, 250, 500 and 750 ms. What the cap holds back in one call has to come out in
  // a later one for the total to reach the number of candidates.
  for (uint64_t now = 0; now < 1000 * MS; now += 250 * MS) {
    auto d = s.due(now);
    EXPECT_LE(d.pings.size(), PeerPathState::MAX_PINGS_PER_CALL);
    for (const auto& p : d.pings) s.on_ping_sent(p, now);
    total += d.pings.size();
  }
  EXPECT_EQ(total, PeerPathState::MAX_CANDIDATES) << "each candidate once within the first interval";
}

}  // namespace
}  // namespace quorvels::overlay
