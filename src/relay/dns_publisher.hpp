// Publishing the address records the relay accepts into a DNS zone.
//
//   front door --offer(id, record)--> pending (newest per id)
//        run loop: batch of ids due --UPDATE over TCP--> primary
//                  answer OK: sent; else put back, retry after a back-off
//
// Each record the directory stores as the freshest of its id is offered
// here; an id's pending record is replaced by a newer one (coalescing), and
// one id is sent at most once per `per_id_interval`, so an endpoint that
// republishes often costs the primary one update per interval. Up to
// `max_batch` ids (and `max_batch_bytes`) share one update message. A
// primary that is down, slow or refuses is logged and tried again after a
// pause doubling from `retry_min` to `retry_max`; the records wait
// meanwhile (at most `max_pending` ids: beyond, new ids are dropped and
// counted as failed).
// Nothing here waits on the links: offer() only takes a lock briefly.
//
// Thread-safety: offer() from any thread; the loop runs on a strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"
#include "relay/dns_update.hpp"
#include "relay/metrics.hpp"

namespace quorvels::relay {

struct DnsPublisherConfig {
  // The zone records go into (normalised, relayproto/dns_record.hpp).
  std::string zone;
  // The primary's host (a name or an address) and port; updates go there
  // over TCP.
  std::string primary_host;
  uint16_t primary_port = 53;
  TsigKey key;
  // One id is updated at most this often.
  std::chrono::milliseconds per_id_interval{1000};
  // Ids per update message, and the bytes of their records: a message must
  // stay within DNS's 64 KiB over TCP.
  size_t max_batch = 128;
  size_t max_batch_bytes = 48 * 1024;
  // Ids waiting at most.
  size_t max_pending = 50000;
  // Pauses after a failed update.
  std::chrono::milliseconds retry_min{500};
  std::chrono::milliseconds retry_max{30000};
  // Bounds connecting, and each update's round trip.
  std::chrono::milliseconds timeout{5000};
};

class DnsPublisher : public std::enable_shared_from_this<DnsPublisher> {
 public:
  // Counts into `metrics`, which must outlive the publisher.
  DnsPublisher(boost::asio::any_io_executor executor, DnsPublisherConfig config, Metrics& metrics);
  ~DnsPublisher();

  void start();
  // Ends the loop and its connection; pending records are dropped.
  void stop();
  // `record` (already checked) is now the freshest of `id`: it goes into
  // the zone soon. Any thread; never waits on the network.
  void offer(const EndpointId& id, std::span<const uint8_t> record);

  const DnsPublisherConfig& config() const { return config_; }

 private:
  struct Pending {
    std::vector<uint8_t> record;
    uint64_t timestamp_ms = 0;
  };

  boost::asio::awaitable<void> run();
  // The ids due at `now_ms`, at most max_batch of them and (beyond the
  // first) max_batch_bytes; sets `next_due_ms` to when
  // the first one held back by its interval is due (0: none).
  std::vector<RecordUpdate> take_batch(int64_t now_ms, int64_t& next_due_ms);
  // Puts back the records of a failed batch, unless newer ones came.
  void put_back(std::vector<RecordUpdate>& batch);
  // Sends one update over the connection, opening it when needed.
  boost::asio::awaitable<Status> exchange(const SignedUpdate& update);
  boost::asio::awaitable<Status> connect();
  void set_pending_gauge_locked();

  DnsPublisherConfig config_;
  Metrics& metrics_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;

  std::mutex mu_;
  std::map<EndpointId, Pending> pending_;  // guarded by mu_
  // When each id was last sent, and the same in order of sending, so that
  // old entries are dropped from the front.                guarded by mu_
  std::map<EndpointId, int64_t> last_sent_;
  std::deque<std::pair<int64_t, EndpointId>> sent_order_;  // guarded by mu_
  // A wake-up of the loop is posted and not yet taken.
  std::atomic<bool> wake_posted_{false};

  // Strand only.
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer retry_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  bool stopped_ = false;
  uint16_t next_message_id_ = 0;
};

}  // namespace quorvels::relay
