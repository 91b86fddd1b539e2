// The relay side of an endpoint's paths: its home relay, links to other
// endpoints' relays, and the relay path addresses that let QUIC connections
// treat "endpoint X through relay U" like any other peer address.
//
// Home relay. A link to every relay of the list starts at once and is kept
// up for as long as the endpoint runs (RelayLink: capped back-off while a
// relay does not answer). Each link measures its round trip: the login's,
// then a ping every `relay_ping_interval` when the list has more than one
// relay. The home relay is the one with the lowest latency of those that
// are up (home_relay.hpp): first chosen once every listed relay answered or
// failed, or a short while after the first login (as long again as that
// took, within bounds), whichever comes first; afterwards another relay
// takes over only when it is clearly faster, or at once when the home
// relay's link goes down while another is up. There is never more than one
// link per relay URL. The home relay's URL is part of the endpoint's
// address, and its STUN port tells the endpoint its public UDP address.
//
// Relay path addresses. Each (relay URL, peer id) pair gets a made-up IPv6
// address in 100::/64 with port 0 (see is_relay_path in path.hpp). A dial
// puts the peer's one among its candidates, so its first flight goes through
// the relay as well as directly; a packet that comes through a relay is
// routed under the address of its relay and the source id the relay vouches
// for, so a connection that came in through the relay answers through it. A
// peer whose relay is not one of ours is reached over an extra link to its
// relay, opened on demand and closed after five idle minutes. When a link
// goes down, or its relay says a peer is not there, the link observer hears
// it: path discovery then tries the peer through the other relays.
//
// Strand-confined: the endpoint's thread (see overlay/base/strand.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "overlay/net/path.hpp"
#include "overlay/relaying/relay_link.hpp"
#include "overlay/dial/relay_url.hpp"
#include "overlay/net/stun_client.hpp"
#include "overlay/base/waiter.hpp"
#include "overlay/base/waiter_list.hpp"

namespace quorvels::overlay {

// What the relay paths are given (the endpoint's options say it all).
struct RelayPathsOptions {
  // Relay URLs; invalid ones are skipped.
  std::vector<std::string> relays;
  // How TCP connections to relays are made; direct when empty.
  RelayDialer dialer;
  // Verifies https relays; the operating system's trust store when null.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Bounds one attempt to reach a relay and log in.
  std::chrono::milliseconds connect_timeout{10000};
  // Pauses between attempts: from the first, doubling up to the second.
  std::chrono::milliseconds retry_min{500};
  std::chrono::milliseconds retry_max{30000};
  // Links are probed this often while more than one relay is listed.
  std::chrono::milliseconds ping_interval{15000};
  // Every wait and measurement of the links and the home choice.
  Clock clock;
};

class RelayPaths : public RelayCarrier, public std::enable_shared_from_this<RelayPaths> {
 public:
  // `secret_seed` logs the links in.
  RelayPaths(Strand strand, std::shared_ptr<PathLayer> paths, const std::array<uint8_t, 32>& secret_seed,
             const RelayPathsOptions& options);
  ~RelayPaths() override;

  // Becomes the path layer's relay carrier and STUN handler and starts
  // choosing a home relay (when the list is not empty).
  void start();
  // Closes every link; waiters of wait_online fail.
  void close();

  // The relay path address of `peer` through the relay at `relay_url`;
  // nothing for an unusable URL or when too many addresses exist.
  std::optional<SocketAddr> path_through(std::string_view relay_url, const EndpointId& peer);
  // RelayCarrier: through the link to the address's relay.
  void send_relayed(const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) override;
  // Completes once the home relay's link is up; at once when the relay list
  // is empty. Fails with refusal() once every listed relay refused the
  // login: waiting longer would not help.
  void wait_online(Waiter<Status> waiter);

  // The relay URL of a relay path address; nothing for other addresses.
  std::optional<std::string> relay_of(const SocketAddr& relay_path) const;
  // The relays whose links are up: the listed ones in list order, then
  // peers' relays.
  std::vector<std::string> relays_up() const;

  // The home relay's URL, once one was chosen.
  std::optional<std::string> home_url() const;
  // Why a relay of the list turned this endpoint away (the
  // latest such relay whose link is not up since), with the reason the
  // relay gave; nothing when none did.
  std::optional<Error> refusal() const;
  // Why each listed relay whose link is not up failed last (a
  // certificate that did not verify, a refused login or connection, a
  // proxy's answer), as (relay URL, the whole cause chain on one line,
  // starting with "relay link to URL: "), in list order; relays not heard
  // from yet are left out.
  std::vector<std::pair<std::string, std::string>> link_errors() const;
  // Public addresses the home relay's STUN port reported.
  std::vector<SocketAddr> reflexive_addrs() const;
  // The network changed: forgets the public addresses and connects every
  // relay link again (its TCP connection may be bound to an address that is
  // gone); the home relay's STUN port is asked again once its link is up.
  void network_changed();
  // Told (peer id, relay path address) whenever relayed packets start
  // coming from another source; path discovery learns relay paths so.
  using SourceObserver = std::function<void(const EndpointId& peer, const SocketAddr& relay_path)>;
  void set_source_observer(SourceObserver observer) { source_observer_ = std::move(observer); }
  // Told when the link to `relay_url` comes up (`up`) or goes down by itself
  // (not when we reconnect it), and when that relay says `peer` has no link
  // there (`peer` set, `up` false).
  using LinkObserver = std::function<void(const std::string& relay_url, bool up, const std::optional<EndpointId>& peer)>;
  void set_link_observer(LinkObserver observer) { link_observer_ = std::move(observer); }

 private:
  struct PathKey {
    std::string url;
    EndpointId peer;
    auto operator<=>(const PathKey&) const = default;
  };
  struct LinkEntry {
    std::shared_ptr<RelayLink> link;
    // A relay of the list: kept up and measured, a possible home relay.
    bool listed = false;
  };

  overlay::RelayClientOptions client_options(const std::string& url) const;
  bool listed(const std::string& url) const;
  // Every listed relay answered or failed, or the wait for them is over.
  bool first_choice_due() const;
  // Chooses the home relay again from what the listed links know.
  void update_home();
  // The home relay's link is up: online waiters complete, STUN is asked.
  void home_up(RelayLink& link);
  std::shared_ptr<RelayLink> make_link(const std::string& url);
  // The link for `url`, opened on demand; null when closed or too many are
  // open.
  RelayLink* link_for(const std::string& url);
  void on_up(RelayLink& link);
  void on_down(RelayLink& link, const Error& why);
  void on_packet(RelayLink& link, const EndpointId& src, std::vector<uint8_t>& packet);
  void on_peer_gone(RelayLink& link, const EndpointId& peer);
  void on_mapped(const SocketAddr& mapped);
  // Asks the home relay's STUN port, when it has one and its link is up.
  void probe_stun(RelayLink& link);
  asio::awaitable<void> sweep_idle_links();
  // Pings every listed link that is up, every ping_interval_.
  asio::awaitable<void> measure_latency();

  Strand strand_;
  std::shared_ptr<PathLayer> paths_;
  std::array<uint8_t, 32> seed_;
  std::vector<std::string> relays_;
  overlay::RelayDialer dialer_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::chrono::milliseconds connect_timeout_;
  // The endpoint's clock: the links' back-off, time limits and liveness
  // checks, the home relay's first wait, the latency probes and the sweep.
  Clock clock_;
  std::chrono::milliseconds ping_interval_;
  Backoff backoff_;

  // Every link, by relay URL: the home relay's, candidates, peers' relays.
  std::map<std::string, LinkEntry> links_;
  // The home relay's URL; empty until the first choice.
  std::string home_;
  // Listed relays that logged in or failed at least once.
  std::vector<std::string> heard_;
  // When start() ran (on clock_), and whether the first login's grace
  // period is over.
  uint64_t started_ns_ = 0;
  bool first_login_seen_ = false;
  bool first_wait_over_ = false;
  ClockTimer choice_timer_;
  std::shared_ptr<StunClient> stun_;
  WaiterList<Status> online_waiters_;
  ClockTimer sweep_timer_;
  ClockTimer ping_timer_;
  bool closed_ = false;

  SourceObserver source_observer_;
  LinkObserver link_observer_;

  // Relay path address i+1 (the last four bytes) stands for by_index_[i].
  std::vector<PathKey> by_index_;
  std::map<PathKey, uint32_t> index_;
  // The source of the previous relayed packet: a bulk transfer looks its
  // address up once. `link` is only compared, never used.
  struct LastSource {
    const RelayLink* link = nullptr;
    EndpointId src;
    SocketAddr addr;
  };
  LastSource last_source_;

  std::optional<std::string> home_url_;
  std::vector<SocketAddr> reflexive_;
  // Listed relays that refused our login, newest last, with their reasons.
  std::vector<std::pair<std::string, Error>> refusals_;
  // The last error of each listed relay's link while it is down.
  std::map<std::string, std::string> link_errors_;
};

}  // namespace quorvels::overlay
