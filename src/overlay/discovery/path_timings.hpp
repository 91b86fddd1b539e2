// How often path discovery pings, and how long it trusts an answer. The
// endpoint's options carry one (EndpointOptions::path_timings).
#pragma once

#include <chrono>

namespace quorvels::overlay {

// Timing of path discovery (see disco.hpp). The defaults suit the bridge;
// tests may shorten them.
struct PathTimings {
  // A direct path in use is pinged this often...
  std::chrono::milliseconds heartbeat{3000};
  // ...and used only while its last answer is at most this old: one lost
  // answer is tolerated, two are not.
  std::chrono::milliseconds trust{7000};
  // Pings to one candidate while probing are at least this far apart...
  std::chrono::milliseconds probe_interval{1000};
  // ...and a probing round pings each candidate this many times.
  int probe_tries = 3;
  // Without a direct path, rounds repeat after this, doubling up to
  // round_interval_max while they find nothing.
  std::chrono::milliseconds round_interval{5000};
  std::chrono::milliseconds round_interval_max{30000};
  // A direct path in use whose connections' packets go unacknowledged is
  // pinged at once, and trusted no longer unless it answers within this.
  std::chrono::milliseconds suspect_wait{1000};
  // On a direct path, a full round looks for a better one this often.
  std::chrono::milliseconds upgrade_interval{60000};
  // A direct path that stopped answering is still pinged every heartbeat
  // for this long, however far apart the rounds: after an outage it is
  // back within a heartbeat, not after the round's back-off.
  std::chrono::milliseconds lost_path_watch{120000};
  // The local interface addresses are compared this often; a change
  // rebinds the sockets and starts discovery again.
  std::chrono::milliseconds network_poll{5000};
};

}  // namespace quorvels::overlay
