// One relay link kept up for as long as the endpoint wants it: connects (or
// adopts a link already made), hands every packet that arrives to its owner,
// keeps a receive pending at all times (that is what answers the relay's
// pings), and when the link ends connects again after a capped, jittered,
// exponential back-off.
//
//   start --> connecting --ok--> up --link ends--> pausing --> connecting ...
//                 |                                   ^
//                 +--------------fails----------------+
//   close() from any state ends it for good.
//
// Strand-confined: the link, its RelayClient and the handlers all run on the
// endpoint's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "overlay/relaying/home_relay.hpp"
#include "overlay/net/path.hpp"
#include "overlay/relaying/relay_client.hpp"
#include "platform/error.hpp"
#include "platform/timer_clock.hpp"

namespace quorvels::overlay {

// Pauses between attempts: `min`, doubling up to `max`.
struct Backoff {
  std::chrono::milliseconds min{500};
  std::chrono::milliseconds max{30000};
  // A pause of `base` with up to half of it taken off at random, so that many
  // endpoints that lost the same relay do not come back in step.
  static std::chrono::milliseconds jittered(std::chrono::milliseconds base);
};

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  struct Handlers {
    // A packet from `src` came through this link. `packet` may be taken.
    std::function<void(RelayLink&, const EndpointId& src, std::vector<uint8_t>& packet)> on_packet;
    // Every packet read so far has been handed over: a good moment to send.
    std::function<void(RelayLink&)> on_burst_end;
    // The link is up (logged in); again after every reconnection.
    std::function<void(RelayLink&)> on_up;
    // The link ended, or an attempt to make it failed; says why.
    std::function<void(RelayLink&, const Error&)> on_down;
    // A new round trip was measured (the relay answered a ping).
    std::function<void(RelayLink&)> on_round_trip;
    // The relay says `peer` has no link there (any more).
    std::function<void(RelayLink&, const EndpointId& peer)> on_peer_gone;
  };

  // `options` say which relay and with which key; `options.url` names the link.
  RelayLink(Strand strand, overlay::RelayClientOptions options, Backoff backoff, Handlers handlers);
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // Starts keeping the link up, beginning with `connected` when given (a
  // client logged in on this strand), else with a fresh attempt.
  void start(std::shared_ptr<overlay::RelayClient> connected = nullptr);
  // Ends the link for good; no handler runs afterwards.
  void close();
  // Drops the current connection (or the pause before the next attempt) and
  // connects again at once: after a change of network the old TCP
  // connection may lead nowhere, and its death would take long to notice.
  void reconnect();

  // Asks the relay for a round trip while the link is up (see latency).
  void ping();

  // Sends `packet` to `dst` through the relay. While the link is down a few
  // packets wait for it; beyond that, and when the relay's queue is full,
  // packets are dropped (false).
  bool send(const EndpointId& dst, std::span<const uint8_t> packet);
  // Sends `len` bytes as packets of `segment` bytes to `dst` (one queue
  // entry while up; packet by packet into the waiting list while down).
  bool send_burst(const EndpointId& dst, const uint8_t* data, size_t len, size_t segment);

  const std::string& url() const { return options_.url; }
  // True while logged in.
  bool up() const { return client_ != nullptr; }
  // What the relay said about itself at the current login; null while down.
  const relayproto::ServerInfo* info() const { return client_ ? &client_->server_info() : nullptr; }
  // Failed attempts since the link was last up.
  int failures() const { return failures_; }
  // True from reconnect() until the next attempt has ended: the link is down
  // because we asked for it, not because the relay went away.
  bool reconnecting() const { return rejoining_; }
  // The round trip to the relay: the least of the latest few measured (the
  // logins and the pings' answers); nothing before the first login.
  std::optional<std::chrono::nanoseconds> latency() const { return round_trips_.latency(); }
  // The time on the link's clock (options.clock) of the last packet sent or
  // received.
  uint64_t last_active() const { return last_active_; }

 private:
  asio::awaitable<void> run(std::shared_ptr<overlay::RelayClient> connected);
  // Receives until the link ends; why it ended.
  asio::awaitable<Error> pump(overlay::RelayClient& client);
  asio::awaitable<void> pause(std::chrono::milliseconds d);

  Strand strand_;
  const overlay::RelayClientOptions options_;
  const Backoff backoff_;
  Handlers handlers_;
  std::shared_ptr<overlay::RelayClient> client_;  // set while up
  // The pause between attempts, on options.clock.
  ClockTimer timer_;
  bool closed_ = false;
  // Set by reconnect(): the next attempt starts without a pause.
  bool hurry_ = false;
  // Set by reconnect() until the attempt that follows has ended.
  bool rejoining_ = false;
  int failures_ = 0;
  uint64_t last_active_ = 0;
  RoundTrips round_trips_;

  struct Waiting {
    EndpointId dst;
    std::vector<uint8_t> packet;
  };
  // Packets sent while down, flushed when the link comes up.
  std::deque<Waiting> waiting_;
};

}  // namespace quorvels::overlay
