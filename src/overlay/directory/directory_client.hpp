// The endpoint's use of the relays' address directories.
//
// Publishing. Once the endpoint has a home relay, it signs an address record
// (its id, home relay URL, direct addresses and the time) and PUTs it to the
// directory of every relay of its list, the home relay first and the others
// best-effort. It publishes again whenever the address changes (a new home
// relay, a new public address) and every `directory_republish` (5 minutes by
// default, well within the relays' 20-minute expiry); a relay that failed is
// tried again with capped back-off. Requests go through the relay dialer
// (HTTP CONNECT proxy) and TLS rules of relay links.
//
// Lookup. A dial first tries the addresses it was given. When that has not
// connected after `directory_lookup_after` (3 seconds), or failed sooner
// because the address had nothing usable or another endpoint answered
// there, the peer's record is fetched from every
// relay the endpoint knows (its list plus the relays named in the dialled
// address), in parallel. Each answer is checked (form, the peer's signature,
// age); the freshest valid record wins. When it names an address the dial
// did not have, a second dial to the record's addresses runs beside the
// first; whichever connects first is the result, and the other is
// cancelled. A relay's answer is never trusted beyond the peer's signature:
// a relay can at worst withhold a record or serve an older genuine one.
//
// With a DNS zone (EndpointOptions::dns_zone), the lookup also asks DNS
// for the peer's TXT record (dns_lookup.hpp), at the same time as the
// relays; its records are judged with theirs.
//
// Thread-safety: every public member may be called from any thread; the
// publish loop runs on a strand of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "overlay/dial/relay_url.hpp"
#include "overlay/directory/directory_http.hpp"
#include "platform/error.hpp"
#include "relayproto/directory_record.hpp"

namespace quorvels::overlay {

class DnsResolver;

// --- Pure policy, table-tested. ---

// The record this endpoint publishes for `addr` at `timestamp_ms`: its
// first home relay URL and at most MAX_RECORD_DIRECT_ADDRS direct addresses.
relayproto::AddressRecord record_for(const EndpointAddr& addr, uint64_t timestamp_ms);

// Relays to ask for a peer's record: `listed` (this endpoint's list) and the
// relay URLs of `dialled`, normalised, each once, unusable URLs left out.
std::vector<std::string> lookup_relays(const std::vector<std::string>& listed, const EndpointAddr& dialled);

// The freshest of `answers` that passes check_address_record for `id` at
// `now_ms`; nothing when none does.
std::optional<relayproto::AddressRecord> freshest_record(const std::vector<std::vector<uint8_t>>& answers,
                                                    const EndpointId& id, uint64_t now_ms);

// The address a second dial should try after the directory gave `record`:
// the record's address when it names a relay or direct address `dialled`
// lacks; nothing when it adds nothing.
std::optional<EndpointAddr> retry_addr(const EndpointAddr& dialled, const relayproto::AddressRecord& record);

// --- The client. ---

// What the directory is given (the endpoint's options say it all).
struct DirectoryOptions {
  // Relay URLs to publish to and ask; invalid ones are skipped.
  std::vector<std::string> relays;
  // How TCP connections to relays are made; direct when empty.
  RelayDialer dialer;
  // Verifies https relays; the operating system's trust store when null.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Bounds one request to a relay.
  std::chrono::milliseconds request_timeout{10000};
  // A dial that has not connected after this long looks the peer up.
  std::chrono::milliseconds lookup_after{3000};
  // The record is published again this often (and when the address changes).
  std::chrono::milliseconds republish{std::chrono::minutes(5)};
  // The DNS zone to look peers up in beside the relays; empty: none.
  std::string dns_zone;
  // DNS servers to ask; the system's resolver configuration when empty.
  std::vector<SocketAddr> dns_servers;
  // Every wait, and the wall time that records are stamped and judged by.
  Clock clock;
};

class DirectoryClient : public std::enable_shared_from_this<DirectoryClient> {
 public:
  // This endpoint's current address (id, home relay, direct addresses), or
  // nothing once the endpoint is gone. Called from any thread.
  using AddressSource = std::function<std::optional<EndpointAddr>()>;
  // `executor` runs the client's tasks; `secret_seed` signs records.
  DirectoryClient(asio::any_io_executor executor, const std::array<uint8_t, 32>& secret_seed,
                  const DirectoryOptions& options, AddressSource source);
  ~DirectoryClient();

  // Starts publishing (when the relay list is not empty).
  void start();
  // Stops publishing; lookups and dials already running finish on their own.
  void close();
  // The link to `relay_url` logged in (again): the relay may have restarted
  // and forgotten our record, so it gets it at the next check (within half
  // a second) instead of at the refresh. Any thread.
  void relay_logged_in(const std::string& relay_url);

  // A dial that has not connected after this long looks the peer up
  // (dial_race.hpp), on this clock.
  std::chrono::milliseconds lookup_after() const { return lookup_after_; }
  const Clock& clock() const { return clock_; }

  // The freshest valid record of `id` among the answers of the listed
  // relays and `dialled`'s relays; nothing when none has one.
  asio::awaitable<std::optional<relayproto::AddressRecord>> lookup(const EndpointId& id, const EndpointAddr& dialled);


 private:
  // Per relay: what it holds of ours and when to publish again.
  struct RelayState {
    std::string content;  // home relay and addresses last published there
    int64_t refresh_at_ms = 0;
    int64_t retry_at_ms = 0;
    int failures = 0;
  };

  asio::awaitable<void> publish_loop();
  // One pass: publishes where the content changed or the refresh is due.
  asio::awaitable<void> publish_round();
  overlay::DirectoryRequestOptions request_options() const;

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  const std::array<uint8_t, 32> seed_;
  const EndpointId id_;
  // Normalised relay list, in order.
  std::vector<std::string> relays_;
  overlay::RelayDialer dialer_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::chrono::milliseconds request_timeout_;
  std::chrono::milliseconds lookup_after_;
  std::chrono::milliseconds republish_;
  AddressSource source_;
  // The endpoint's clock: the publish loop's checks, refreshes and retries,
  // the lookup's due time, the requests' time limits, and the wall time
  // that record time stamps are made from and judged by.
  const Clock clock_;
  // Asks DNS beside the relays; null without a zone.
  std::shared_ptr<DnsResolver> dns_;
  std::string dns_zone_;

  // Strand only.
  ClockTimer timer_;
  // Ends the publish loop and the request it waits for.
  asio::cancellation_signal stop_;
  std::map<std::string, RelayState> state_;
  uint64_t last_timestamp_ms_ = 0;
  bool closed_ = false;

};

}  // namespace quorvels::overlay
