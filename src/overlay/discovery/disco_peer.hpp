// The path choice for one peer: its candidate direct addresses, which of
// them answered and how fast, its relay path, and what to send when. Pure:
// it takes `now` (nanoseconds on the steady clock) and events, and answers
// with decisions; disco.cpp does the sending.
//
// Rules:
// - A direct candidate is trusted for PathTimings::trust after each pong
//   from it (or after QUIC authenticated a handshake packet from it).
// - The chosen path is the trusted direct candidate with the lowest measured
//   latency; a newcomer must beat the one in use by a quarter (and 1 ms) so
//   the choice does not flap. With no trusted direct candidate the relay path
//   is chosen; with no relay path either, the last choice stays.
// - When the connections' packets on the direct path in use go
//   unacknowledged, every trusted direct candidate is pinged at once and
//   loses its trust unless it answers within suspect_wait (a peer that
//   restarted elsewhere is found in a second).
// - The direct path in use is pinged every heartbeat, and so is the last one
//   that stopped answering, for lost_path_watch; a probing round pings
//   every candidate up to probe_tries times, probe_interval apart, and asks
//   for a call-me-maybe. Rounds start on events (a new connection, a
//   call-me-maybe, a network change, the path in use stopping answering) and
//   periodically: every upgrade_interval on a direct path, otherwise every
//   round_interval doubling to round_interval_max while nothing answers.
// - When the relay path's relay is lost (its link went down, or it says the
//   peer is not there), the peer's relay paths through other relays are
//   pinged like candidates, and the first to answer becomes the relay path.
//   An answer through the old relay path ends the search.
// - At most MAX_CANDIDATES candidates (newer ones replace the oldest that
//   never answered), MAX_RELAY_ALTERNATIVES other relay paths and
//   MAX_PINGS_PER_CALL pings per call of due().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "overlay/discovery/path_timings.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels::overlay {

class PeerPathState {
 public:
  static constexpr size_t MAX_CANDIDATES = 24;
  static constexpr size_t MAX_PINGS_PER_CALL = 8;
  static constexpr size_t MAX_RELAY_ALTERNATIVES = 8;
  // Latency of a path trusted without a measurement (a handshake).
  static constexpr uint64_t UNKNOWN_LATENCY = 10'000'000'000ull;

  explicit PeerPathState(const PathTimings& timings);

  // Adds a direct candidate; false when already known, unusable (port 0 or
  // a relay path address), or the list holds only candidates that answered.
  bool add_candidate(const SocketAddr& addr, uint64_t now);
  // The peer's relay path address, for when no direct path answers.
  void set_relay(const SocketAddr& relay_path);
  const std::optional<SocketAddr>& relay() const { return relay_; }
  // The relay path's relay is lost: `alternatives` (relay paths to the peer
  // through other relays) are probed from now on, and the first that
  // answers replaces it. False when that changed nothing (lost already, and
  // no new alternative).
  bool relay_lost(const std::vector<SocketAddr>& alternatives, uint64_t now);
  // The relay path's relay is back: the search ends.
  void relay_back();

  // A ping left for `to` (a candidate or the relay path).
  void on_ping_sent(const SocketAddr& to, uint64_t now);
  // A ping came from `from`: true when that is a direct candidate not
  // trusted now and not pinged for a probe interval, worth a ping back at
  // once (after an outage, the first sign that the path works again).
  bool ping_back(const SocketAddr& from, uint64_t now) const;
  // The connections' packets on the path in use go unacknowledged: when it
  // is a direct path, every trusted direct candidate not suspected already
  // (the addresses of one peer process live and die together) is to be
  // pinged now, and stays trusted only if it answers within suspect_wait.
  std::vector<SocketAddr> on_unanswered(uint64_t now);
  // A pong came back from `from` `latency` nanoseconds after its ping.
  void on_pong(const SocketAddr& from, uint64_t latency, uint64_t now);
  // QUIC authenticated a handshake packet from `from`: as good as a pong,
  // without a latency.
  void on_handshake(const SocketAddr& from, uint64_t now);
  // The local network changed: no direct path is trusted any more, and a
  // round starts.
  void forget_trust(uint64_t now);
  // Starts a probing round now.
  void start_round(uint64_t now);

  struct Due {
    std::vector<SocketAddr> pings;
    bool call_me_maybe = false;
  };
  // What to send now; starts periodic rounds when they are due.
  Due due(uint64_t now);

  struct Change {
    std::optional<SocketAddr> from;
    SocketAddr to;
    bool direct = false;
    // Measured latency of the new path in nanoseconds; UNKNOWN_LATENCY when
    // never measured.
    uint64_t latency = UNKNOWN_LATENCY;
    std::string why;
  };
  // Chooses again; says what changed, if anything.
  std::optional<Change> choose(uint64_t now);
  // on_pong, then choose: the move the pong makes, if any.
  std::optional<Change> answered(const SocketAddr& from, uint64_t latency, uint64_t now);
  // The path in use: a direct address or the relay path; nothing until one
  // is known.
  const std::optional<SocketAddr>& chosen() const { return chosen_; }
  // True when `addr` is a candidate whose last pong is recent enough.
  bool trusted(const SocketAddr& addr, uint64_t now) const;
  size_t candidate_count() const { return candidates_.size(); }

 private:
  struct Candidate {
    SocketAddr addr;
    uint64_t added = 0;
    uint64_t last_ping = 0;
    bool pinged = false;
    uint64_t last_pong = 0;
    bool answered = false;
    uint64_t latency = UNKNOWN_LATENCY;
    int tries = 0;
    // Pinged because the connections heard nothing (on_unanswered), and
    // not answered since.
    bool suspected = false;
    uint64_t suspected_at = 0;
  };
  Candidate* find(const SocketAddr& addr);
  Candidate* find_alternative(const SocketAddr& addr);
  const Candidate* find(const SocketAddr& addr) const;
  bool is_trusted(const Candidate& c, uint64_t now) const;
  uint64_t ns(std::chrono::milliseconds d) const;

  PathTimings timings_;
  std::vector<Candidate> candidates_;
  std::optional<SocketAddr> relay_;
  // The relay path's latest measured latency.
  uint64_t relay_latency_ = UNKNOWN_LATENCY;
  // Set while the relay path's relay is lost; then `alternatives_` are
  // probed (their `latency` and `answered` stay unused).
  bool relay_lost_ = false;
  std::vector<Candidate> alternatives_;
  bool relay_ping_due_ = false;
  std::optional<SocketAddr> chosen_;
  // The direct path that was in use until it stopped answering, and since
  // when; pinged every heartbeat meanwhile.
  std::optional<SocketAddr> lost_direct_;
  uint64_t lost_direct_at_ = 0;
  bool round_started_ = false;
  uint64_t round_start_ = 0;
  uint64_t backoff_ = 0;
  bool call_me_maybe_due_ = false;
  // Why the next change happens, when an event said so.
  std::string pending_why_;
  // Where the latest authenticated handshake came from, until choose moves
  // there: a peer that restarts or moves keeps its id, so a path that still
  // counts as trusted may lead to where it no longer is.
  std::optional<SocketAddr> handshake_from_;
};

}  // namespace quorvels::overlay
