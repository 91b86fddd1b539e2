// The times the bridge runs the overlay with: it takes EndpointOptions as
// they come, so these defaults are its rules (README "Defaults", "Path
// discovery", "Relay paths", "Address directory"). The tests of each rule
// run on shortened or stepped times of their own; this table holds the
// values themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "overlay/discovery/path_timings.hpp"
#include "overlay/options.hpp"
#include "overlay/relaying/relay_link.hpp"
#include "overlay/relaying/relay_paths.hpp"

namespace quorvels::overlay {
namespace {

using namespace std::chrono_literals;

struct Default {
  const char* name;
  std::chrono::milliseconds value;
  std::chrono::milliseconds want;
};

void expect_all(const std::vector<Default>& table) {
  for (const auto& d : table) {
    EXPECT_EQ(d.value.count(), d.want.count()) << d.name;
  }
}

TEST(OverlayDefaults, PathDiscoveryPingsTrustsAndBacksOffOnTheBridgesTimes) {
  const PathTimings t = EndpointOptions{}.path_timings;
  expect_all({
      {"heartbeat of the path in use", t.heartbeat, 3s},
      {"trust in a path's last answer", t.trust, 7s},
      {"pause between probes of one candidate", t.probe_interval, 1s},
      {"first pause between rounds", t.round_interval, 5s},
      {"longest pause between rounds", t.round_interval_max, 30s},
      {"answer awaited from a suspect path", t.suspect_wait, 1s},
      {"rounds for a better direct path", t.upgrade_interval, 60s},
      {"watch of a direct path that stopped answering", t.lost_path_watch, 120s},
      {"look at the interface addresses", t.network_poll, 5s},
  });
  EXPECT_EQ(t.probe_tries, 3) << "pings per candidate in a round";
}

TEST(OverlayDefaults, ConnectionsRelayLinksAndTheDirectoryRunOnTheBridgesTimes) {
  const EndpointOptions o;
  const RelayPathsOptions r;
  const Backoff b;
  expect_all({
      {"idle time-out", o.idle_timeout, 30s},
      {"keep-alive", o.keep_alive, 10s},
      {"handshake time-out", o.handshake_timeout, 10s},
      {"relay attempt time limit", o.relay_connect_timeout, 10s},
      {"relay back-off, first pause", o.relay_retry_min, 500ms},
      {"relay back-off, longest pause", o.relay_retry_max, 30s},
      {"relay latency probes", o.relay_ping_interval, 15s},
      {"directory lookup after", o.directory_lookup_after, 3s},
      {"directory republish", o.directory_republish, 5min},
      // The relay paths' and links' own defaults, for whoever builds them
      // without an endpoint's options.
      {"relay paths: attempt time limit", r.connect_timeout, 10s},
      {"relay paths: first pause", r.retry_min, 500ms},
      {"relay paths: longest pause", r.retry_max, 30s},
      {"relay paths: latency probes", r.ping_interval, 15s},
      {"relay link: first pause", b.min, 500ms},
      {"relay link: longest pause", b.max, 30s},
  });
}

}  // namespace
}  // namespace quorvels::overlay
