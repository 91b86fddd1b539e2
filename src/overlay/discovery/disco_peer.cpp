/*
 * Holds what is known about the paths to one peer and picks the one its traffic should take.
 * Events such as pongs, handshakes and relay losses record facts; choose() then weighs them and
 * reports a move. due() is the timed side: it starts rounds and lists the pings to send, and the
 * caller has to confirm each through on_ping_sent(), since the pacing rests on that. Nothing here
 * sends or reads a clock; `now` is in nanoseconds and must not run backwards, as ages are unsigned
 * differences.
 */
#include "overlay/discovery/disco_peer.hpp"

#include <algorithm>

#include "overlay/net/path.hpp"

namespace quorvels::overlay {

PeerPathState::PeerPathState(const PathTimings& timings) : timings_(timings), backoff_(ns(timings.round_interval)) {}

uint64_t PeerPathState::ns(std::chrono::milliseconds d) const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

PeerPathState::Candidate* PeerPathState::find(const SocketAddr& addr) {
  auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.addr == addr; });
  return it == candidates_.end() ? nullptr : &*it;
}

const PeerPathState::Candidate* PeerPathState::find(const SocketAddr& addr) const {
  auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.addr == addr; });
  return it == candidates_.end() ? nullptr : &*it;
}

// A pong counts for `trust`, but a suspected candidate gets just suspect_wait to answer again,
// however fresh its last pong. If trust were 10 s and suspect_wait 1 s, a path that answered 2 s
// before the suspicion would be given up 1 s after it instead of 8 s.
bool PeerPathState::is_trusted(const Candidate& c, uint64_t now) const {
  if (c.suspected && now - c.suspected_at > ns(timings_.suspect_wait)) return false;
  return c.answered && now - c.last_pong <= ns(timings_.trust);
}

std::vector<SocketAddr> PeerPathState::on_unanswered(uint64_t now) {
  std::vector<SocketAddr> out;
  if (!chosen_ || is_relay_path(*chosen_)) return out;
  for (auto& c : candidates_) {
    // Already suspected candidates are skipped so that repeated calls do not move suspected_at
    // forward and keep a dead path trusted.
    if (c.suspected || !is_trusted(c, now)) continue;
    c.suspected = true;
    c.suspected_at = now;
    out.push_back(c.addr);
  }
  return out;
}

bool PeerPathState::trusted(const SocketAddr& addr, uint64_t now) const {
  const Candidate* c = find(addr);
  return c != nullptr && is_trusted(*c, now);
}

bool PeerPathState::add_candidate(const SocketAddr& addr, uint64_t now) {
  if (addr.port == 0 || is_relay_path(addr) || find(addr) != nullptr) return false;
  if (candidates_.size() >= MAX_CANDIDATES) {
    // The oldest candidate that never answered (and is not in use) makes room.
    auto victim = candidates_.end();
    for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
      // With entries added at 5 (answered), 7 and 9 (both silent), the one from 7 goes. When all
      // the others have answered or are in use, the newcomer is refused.
      if (it->answered || (chosen_ && it->addr == *chosen_)) continue;
      if (victim == candidates_.end() || it->added < victim->added) victim = it;
    }
    if (victim == candidates_.end()) return false;
    candidates_.erase(victim);
  }
  Candidate c;
  c.addr = addr;
  c.added = now;
  candidates_.push_back(c);
  return true;
}

PeerPathState::Candidate* PeerPathState::find_alternative(const SocketAddr& addr) {
  auto it = std::find_if(alternatives_.begin(), alternatives_.end(), [&](const Candidate& c) { return c.addr == addr; });
  return it == alternatives_.end() ? nullptr : &*it;
}

void PeerPathState::set_relay(const SocketAddr& relay_path) {
  if (!is_relay_path(relay_path)) return;
  if (relay_ != relay_path) {
    relay_latency_ = UNKNOWN_LATENCY;
    relay_back();
  }
  relay_ = relay_path;
}

bool PeerPathState::relay_lost(const std::vector<SocketAddr>& alternatives, uint64_t now) {
  if (!relay_) return false;
  bool added = false;
  for (const auto& a : alternatives) {
    if (!is_relay_path(a) || a == *relay_ || find_alternative(a) != nullptr) continue;
    if (alternatives_.size() >= MAX_RELAY_ALTERNATIVES) break;
    Candidate c;
    c.addr = a;
    c.added = now;
    alternatives_.push_back(c);
    added = true;
  }
  // Repeating a loss with no new alternative must not start a round: that would reset the tries
  // over and over, and the pings would not stop.
  const bool changed = !relay_lost_ || added;
  relay_lost_ = true;
  if (changed && !alternatives_.empty()) start_round(now);
  return changed;
}

void PeerPathState::relay_back() {
  relay_lost_ = false;
  alternatives_.clear();
}

void PeerPathState::on_ping_sent(const SocketAddr& to, uint64_t now) {
  Candidate* c = find(to);
  if (c == nullptr) c = find_alternative(to);
  if (c != nullptr) {
    c->last_ping = now;
    c->pinged = true;
  }
}

void PeerPathState::on_pong(const SocketAddr& from, uint64_t latency, uint64_t now) {
  if (relay_ && from == *relay_) {
    // The relay path answers: whatever was lost is back.
    relay_latency_ = latency;
    relay_back();
    return;
  }
  if (relay_lost_ && find_alternative(from) != nullptr) {
    // Through another relay the peer answers: that is its relay path now.
    relay_ = from;
    relay_latency_ = latency;
    relay_back();
    if (chosen_ && is_relay_path(*chosen_)) pending_why_ = "relay lost";
    return;
  }
  Candidate* c = find(from);
  if (c == nullptr) return;
  // Tested before the fields below change, since they make the candidate trusted.
  if (!is_trusted(*c, now)) pending_why_ = "answered a ping";
  c->suspected = false;
  c->answered = true;
  c->last_pong = now;
  c->latency = latency;
  // Something answers: later rounds start from the shortest pause again.
  backoff_ = ns(timings_.round_interval);
}

bool PeerPathState::ping_back(const SocketAddr& from, uint64_t now) const {
  const Candidate* c = find(from);
  if (c == nullptr || is_trusted(*c, now)) return false;
  return !c->pinged || now - c->last_ping >= ns(timings_.probe_interval);
}

std::optional<PeerPathState::Change> PeerPathState::answered(const SocketAddr& from, uint64_t latency, uint64_t now) {
  on_pong(from, latency, now);
  return choose(now);
}

void PeerPathState::on_handshake(const SocketAddr& from, uint64_t now) {
  // The peer is at `from` now. What the other addresses answered before
  // may be from a process that is gone (a restart keeps the id): they are
  // trusted again once they answer a ping of the round that follows, never
  // on their old answers, which would take the peer back to a dead port.
  for (auto& other : candidates_) {
    if (other.addr != from) other.answered = false;
  }
  if (lost_direct_ != from) lost_direct_.reset();
  handshake_from_ = from;
  if (is_relay_path(from)) {
    set_relay(from);
    relay_back();
    return;
  }
  add_candidate(from, now);
  Candidate* c = find(from);
  // The list can be full of answered candidates, leaving `from` without an entry. The handshake
  // address is dropped then, because choose() looks up the latency of the direct path it moves to
  // and needs the entry.
  if (c == nullptr) {
    handshake_from_.reset();
    return;
  }
  c->answered = true;
  c->last_pong = now;
}

// The candidates and chosen_ stay. With no trust left, choose() falls to the relay path if one is
// known, and otherwise keeps the old path while the new round probes.
void PeerPathState::forget_trust(uint64_t now) {
  for (auto& c : candidates_) c.answered = false;
  relay_latency_ = UNKNOWN_LATENCY;
  pending_why_ = "local network changed";
  backoff_ = ns(timings_.round_interval);
  start_round(now);
}

void PeerPathState::start_round(uint64_t now) {
  round_started_ = true;
  round_start_ = now;
  for (auto& c : candidates_) c.tries = 0;
  for (auto& c : alternatives_) c.tries = 0;
  relay_ping_due_ = true;
  call_me_maybe_due_ = true;
}

PeerPathState::Due PeerPathState::due(uint64_t now) {
  const bool on_direct = chosen_ && !is_relay_path(*chosen_) && trusted(*chosen_, now);
  const uint64_t pause = on_direct ? ns(timings_.upgrade_interval) : backoff_;
  if (!round_started_ || now - round_start_ >= pause) {
    // With a round_interval of 5 s and a maximum of 60 s the pauses would run 5, 10, 20, 40, 60,
    // 60. Rounds started elsewhere do not double it.
    if (round_started_ && !on_direct) {
      backoff_ = std::min(backoff_ * 2, ns(timings_.round_interval_max));
    }
    start_round(now);
  }
  Due d;
  for (auto& c : candidates_) {
    // Candidates cut off here keep their tries and get their turn in a later call, when the ones
    // just pinged are waiting out their interval.
    if (d.pings.size() >= MAX_PINGS_PER_CALL) break;
    const bool in_use = chosen_ && c.addr == *chosen_;
    // A direct path that was lost lately keeps getting heartbeats even after its tries are used
    // up, so its recovery shows without waiting for a round.
    const bool watched = lost_direct_ && c.addr == *lost_direct_ && now - lost_direct_at_ < ns(timings_.lost_path_watch);
    const uint64_t since = now - c.last_ping;
    const bool heartbeat_due = !c.pinged || since >= ns(timings_.heartbeat);
    if (in_use) {
      // Heartbeats only: the path in use is not probed besides.
      if (heartbeat_due) d.pings.push_back(c.addr);
    } else if (watched && heartbeat_due) {
      d.pings.push_back(c.addr);
    } else if (c.tries < timings_.probe_tries && (!c.pinged || since >= ns(timings_.probe_interval))) {
      ++c.tries;
      d.pings.push_back(c.addr);
    }
  }
  for (auto& c : alternatives_) {
    if (d.pings.size() >= MAX_PINGS_PER_CALL) break;
    if (c.tries < timings_.probe_tries && (!c.pinged || now - c.last_ping >= ns(timings_.probe_interval))) {
      ++c.tries;
      d.pings.push_back(c.addr);
    }
  }
  // The flag is cleared when the ping is queued; with a full list or no relay known yet it stays
  // due for a later call.
  if (relay_ping_due_ && relay_ && d.pings.size() < MAX_PINGS_PER_CALL) {
    relay_ping_due_ = false;
    d.pings.push_back(*relay_);
  }
  d.call_me_maybe = call_me_maybe_due_;
  call_me_maybe_due_ = false;
  return d;
}

std::optional<PeerPathState::Change> PeerPathState::choose(uint64_t now) {
  const Candidate* best = nullptr;
  for (const auto& c : candidates_) {
    if (!is_trusted(c, now)) continue;
    if (best == nullptr || c.latency < best->latency) best = &c;
  }
  const Candidate* current = chosen_ ? find(*chosen_) : nullptr;
  const bool current_ok = current != nullptr && is_trusted(*current, now);
  std::optional<SocketAddr> next = chosen_;
  std::string why;
  if (handshake_from_) {
    // The peer is where its latest handshake came from; discovery looks for
    // something better from there.
    next = *handshake_from_;
    handshake_from_.reset();
    why = "handshake came this way";
    if (next != chosen_) start_round(now);
  } else if (current_ok) {
    // Stay unless clearly faster: a quarter and a millisecond better.
    if (best != current && best->latency != UNKNOWN_LATENCY &&
        (current->latency == UNKNOWN_LATENCY || best->latency + best->latency / 4 + 1'000'000 < current->latency)) {
      // At 40 ms now, a 30 ms path wins (30 + 7.5 + 1 = 38.5) and a 32 ms path does not (41). The
      // margin keeps two similar paths from trading places as their latencies wobble.
      next = best->addr;
      why = "lower latency";
    }
  } else if (best != nullptr) {
    next = best->addr;
    why = pending_why_.empty() ? "answered a ping" : pending_why_;
  } else if (relay_) {
    // A relay path needs no pong to be chosen, so it is the way out when no direct address is
    // trusted. `current` tells where traffic was: set for a direct path, null for a relay path or
    // none.
    next = *relay_;
    if (current != nullptr) {
      why = pending_why_ == "local network changed" ? pending_why_ : "direct path stopped answering";
    } else if (pending_why_ == "relay lost") {
      why = "its relay was lost; another relay reaches the peer";
    } else {
      why = "no direct path answers";
    }
  }
  if (next == chosen_ || !next) return std::nullopt;
  pending_why_.clear();
  Change ch;
  ch.from = chosen_;
  ch.to = *next;
  ch.direct = !is_relay_path(*next);
  ch.why = std::move(why);
  if (ch.direct) {
    ch.latency = find(*next)->latency;
  } else {
    ch.latency = relay_latency_;
  }
  const bool lost_direct = current != nullptr && !ch.direct;
  if (lost_direct) {
    // due() watches this address from here on; a move to a direct path ends the watch.
    lost_direct_ = current->addr;
    lost_direct_at_ = now;
  } else if (ch.direct) {
    lost_direct_.reset();
  }
  chosen_ = next;
  // The path in use stopped answering: look again at once.
  if (lost_direct) start_round(now);
  return ch;
}

}  // namespace quorvels::overlay
