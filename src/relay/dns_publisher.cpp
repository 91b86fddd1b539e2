/*
 * Carries address records to a DNS primary. offer() files them in pending_ and wakes run(), which
 * has take_batch() move out what is due, build_update() sign it and exchange() send it over a TCP
 * connection kept between updates; after a failure put_back() returns the records and a growing
 * pause follows. mu_ guards the state that offer() and the loop share, while the socket, timers
 * and stopped_ belong to the strand. A shared_ptr must own the publisher before start(), as run(),
 * stop() and offer() call shared_from_this().
 */
#include "relay/dns_publisher.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"
#include "relayproto/directory_record.hpp"
#include "relayproto/dns_record.hpp"

namespace quorvels::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view DNS_LOG = "quorvels_relay::dns";

}  // namespace

DnsPublisher::DnsPublisher(asio::any_io_executor executor, DnsPublisherConfig config, Metrics& metrics)
    : config_(std::move(config)),
      metrics_(metrics),
      strand_(asio::make_strand(executor)),
      wake_(strand_),
      retry_(strand_),
      next_message_id_(static_cast<uint16_t>(randombytes_uniform(65536))) {
  // With zero, take_batch() would return nothing while records wait, and run() would sleep as if
  // idle.
  config_.max_batch = std::max<size_t>(config_.max_batch, 1);
}

DnsPublisher::~DnsPublisher() = default;

void DnsPublisher::start() { spawn_logged(strand_, run(), "DNS publisher"); }

void DnsPublisher::stop() {
  // Posted because run() uses these fields without a lock. Closing the socket ends a read or write
  // in progress with an error; exchange() then sees stopped_ and does not reconnect.
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->wake_.cancel();
    self->retry_.cancel();
    if (self->socket_) {
      boost::system::error_code ignored;
      self->socket_->close(ignored);
    }
  });
}

void DnsPublisher::set_pending_gauge_locked() {
  metrics_.dns_updates_pending.store(static_cast<int64_t>(pending_.size()), std::memory_order_relaxed);
}

void DnsPublisher::offer(const EndpointId& id, std::span<const uint8_t> record) {
  auto parsed = relayproto::parse_address_record(record);
  if (!parsed) return;  // the directory checked it; cannot happen
  const uint64_t ts = parsed->record.timestamp_ms;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      // Offers from several threads can arrive out of order: with time stamp 2000 waiting, 1999 is
      // ignored, while 2000 or later replaces it.
      if (ts >= it->second.timestamp_ms) it->second = Pending{{record.begin(), record.end()}, ts};
    } else if (pending_.size() >= config_.max_pending) {
      // A full map turns away new ids only; an id already waiting was handled above and can still
      // be refreshed.
      metrics_.dns_updates_failed.fetch_add(1, std::memory_order_relaxed);
      logger(DNS_LOG)->warn("too many address records wait for the DNS primary; dropping id={}", id.to_text());
      return;
    } else {
      pending_.emplace(id, Pending{{record.begin(), record.end()}, ts});
    }
    set_pending_gauge_locked();
  }
  // Comes after the insertion, so the woken loop finds the record. The flag lets a burst of offers
  // share one posted cancel. If the loop is busy sending, the cancel finds no waiter and the next
  // take_batch() picks the record up.
  if (!wake_posted_.exchange(true)) {
    asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
  }
}

std::vector<RecordUpdate> DnsPublisher::take_batch(int64_t now_ms, int64_t& next_due_ms) {
  std::vector<RecordUpdate> batch;
  next_due_ms = 0;
  const int64_t interval = config_.per_id_interval.count();
  std::lock_guard lock(mu_);
  // An id has two entries here when put_back() cleared its mark and it was sent again. With sends
  // at 5000 and 5600 and an interval of 1000, the first entry is popped at 6000, but last_sent_
  // holds 5600, so the mark stays.
  while (!sent_order_.empty() && now_ms - sent_order_.front().first >= interval) {
    auto it = last_sent_.find(sent_order_.front().second);
    if (it != last_sent_.end() && it->second == sent_order_.front().first) last_sent_.erase(it);
    sent_order_.pop_front();
  }
  // What a record adds to the message besides its bytes: its name twice
  // (delete and add; 66 bytes besides the zone's), the RR headers and the
  // strings' length bytes.
  const size_t per_record = 2 * (config_.zone.size() + 66) + 32;
  size_t bytes = 0;
  for (auto it = pending_.begin(); it != pending_.end() && batch.size() < config_.max_batch;) {
    auto sent = last_sent_.find(it->first);
    if (sent != last_sent_.end() && now_ms - sent->second < interval) {
      const int64_t due = sent->second + interval;
      if (next_due_ms == 0 || due < next_due_ms) next_due_ms = due;
      ++it;
      continue;
    }
    // With an 11-character zone per_record is 2 * (11 + 66) + 32 = 186, so a 300-byte record
    // counts as 486.
    const size_t size = it->second.record.size() + per_record;
    // The first record is taken whatever its size; otherwise one above the limit would never leave
    // pending_.
    if (!batch.empty() && bytes + size > config_.max_batch_bytes) break;
    bytes += size;
    // Marked as sent before the outcome is known; put_back() removes the mark if the update fails.
    last_sent_[it->first] = now_ms;
    sent_order_.emplace_back(now_ms, it->first);
    batch.push_back(RecordUpdate{it->first, std::move(it->second.record)});
    it = pending_.erase(it);
  }
  set_pending_gauge_locked();
  return batch;
}

void DnsPublisher::put_back(std::vector<RecordUpdate>& batch) {
  std::lock_guard lock(mu_);
  for (RecordUpdate& r : batch) {
    // A newer record offered meanwhile stays.
    if (pending_.contains(r.id) || pending_.size() >= config_.max_pending) continue;
    auto parsed = relayproto::parse_address_record(r.record);
    const uint64_t ts = parsed ? parsed->record.timestamp_ms : 0;
    pending_.emplace(r.id, Pending{std::move(r.record), ts});
    // A retry is not held back by the per-id interval.
    last_sent_.erase(r.id);
  }
  set_pending_gauge_locked();
}

// Each step races the timer: result index 0 means the network operation ended first, 1 that time
// ran out. socket_ is filled only on success, so exchange() can take its presence to mean an
// established connection.
asio::awaitable<Status> DnsPublisher::connect() {
  socket_.reset();
  tcp::resolver resolver(strand_);
  asio::steady_timer timer(strand_, config_.timeout);
  auto resolved = co_await (resolver.async_resolve(config_.primary_host, std::to_string(config_.primary_port),
                                                   as_value) ||
                            timer.async_wait(as_value));
  if (resolved.index() == 1) co_return Error("timed out resolving the primary's name");
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return Error(fmt::format("cannot resolve the primary's name: {}", rec.message()));
  tcp::socket socket(strand_);
  // Connecting gets a full timeout of its own: with 5000 ms, both steps together may take 10
  // seconds.
  timer.expires_after(config_.timeout);
  auto connected = co_await (asio::async_connect(socket, endpoints, as_value) || timer.async_wait(as_value));
  if (connected.index() == 1) co_return Error("timed out connecting");
  if (auto [cec, ep] = std::get<0>(connected); cec) co_return Error(fmt::format("cannot connect: {}", cec.message()));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket_.emplace(std::move(socket));
  co_return Status{};
}

asio::awaitable<Status> DnsPublisher::exchange(const SignedUpdate& update) {
  // A connection kept from an earlier update may have been closed by the
  // primary meanwhile (idle time-out): then one more try on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = socket_.has_value();
    if (!reused) {
      Status connected = co_await connect();
      if (!connected) co_return connected;
    }
    // DNS over TCP puts the length first, high byte first: 300 bytes give 0x01 0x2c.
    // build_update() refuses messages too long for these two bytes.
    std::array<uint8_t, 2> length{static_cast<uint8_t>(update.wire.size() >> 8),
                                  static_cast<uint8_t>(update.wire.size() & 0xff)};
    std::array<asio::const_buffer, 2> out{asio::buffer(length), asio::buffer(update.wire)};
    // One deadline covers sending and both reads of the answer, as the later waits do not re-arm
    // the timer.
    asio::steady_timer timer(strand_, config_.timeout);
    auto written = co_await (asio::async_write(*socket_, out, as_value) || timer.async_wait(as_value));
    std::string failure;
    std::vector<uint8_t> answer;
    if (written.index() == 1) {
      failure = "timed out sending the update";
    } else if (auto [wec, n] = std::get<0>(written); wec) {
      failure = fmt::format("cannot send the update: {}", wec.message());
    } else {
      std::array<uint8_t, 2> answer_length{};
      auto got = co_await (asio::async_read(*socket_, asio::buffer(answer_length), as_value) ||
                           timer.async_wait(as_value));
      if (got.index() == 1) {
        failure = "timed out waiting for the answer";
      } else if (auto [rec, rn] = std::get<0>(got); rec) {
        failure = rec == asio::error::eof ? "the primary closed the connection"
                                          : fmt::format("cannot read the answer: {}", rec.message());
      } else {
        answer.resize(static_cast<size_t>(answer_length[0]) << 8 | answer_length[1]);
        auto body = co_await (asio::async_read(*socket_, asio::buffer(answer), as_value) ||
                              timer.async_wait(as_value));
        if (body.index() == 1) {
          failure = "timed out waiting for the answer";
        } else if (auto [bec, bn] = std::get<0>(body); bec) {
          failure = fmt::format("cannot read the answer: {}", bec.message());
        }
      }
    }
    if (failure.empty()) {
      Status checked = check_update_answer(answer, update, config_.key);
      // Closing here keeps leftover bytes from being read as the next update's answer. The retry
      // is left to run(), after its pause.
      if (!checked) socket_.reset();
      co_return checked;
    }
    socket_.reset();
    // Sending the same message again is harmless even if the primary applied the first: it deletes
    // and re-adds each name, which gives the same result.
    if (!reused || stopped_) co_return Error(failure);
  }
  co_return Error("cannot send the update");
}

asio::awaitable<void> DnsPublisher::run() {
  auto self = shared_from_this();
  auto log = logger(DNS_LOG);
  auto pause = config_.retry_min;
  bool failing = false;
  while (!stopped_) {
    // Cleared before the batch is taken. Cleared afterwards, a record offered in between could
    // find the flag still set, post no wake-up and wait out the sleep.
    wake_posted_.store(false);
    int64_t next_due = 0;
    std::vector<RecordUpdate> batch = take_batch(steady_ms(), next_due);
    if (batch.empty()) {
      if (next_due != 0) {
        // Due at 6000 and now 5300 gives a 700 ms sleep, and a time already past gives 1 ms.
        // offer() and stop() cut this sleep and the idle one short by cancelling wake_.
        wake_.expires_after(std::chrono::milliseconds(std::max<int64_t>(next_due - steady_ms(), 1)));
      } else {
        wake_.expires_after(std::chrono::hours(1));
      }
      co_await wake_.async_wait(as_value);
      continue;
    }
    const auto n = static_cast<uint64_t>(batch.size());
    auto update = build_update(config_.zone, batch, next_message_id_++, config_.key);
    Status done;
    if (update) {
      done = co_await exchange(*update);
    } else {
      done = update.error();
    }
    if (stopped_) break;
    if (done) {
      metrics_.dns_updates_sent.fetch_add(n, std::memory_order_relaxed);
      if (failing) log->info("DNS updates go through again primary={}:{}", config_.primary_host, config_.primary_port);
      log->debug("DNS update sent records={} zone={}", n, config_.zone);
      failing = false;
      pause = config_.retry_min;
      continue;
    }
    metrics_.dns_updates_failed.fetch_add(n, std::memory_order_relaxed);
    log->warn("DNS update failed primary={}:{} zone={} records={} retry_in_ms={} error={}", config_.primary_host,
              config_.primary_port, config_.zone, n, pause.count(), done.error().message());
    failing = true;
    put_back(batch);
    // With the default limits the pauses are 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms.
    // A timer apart from wake_ keeps new offers from cutting them short.
    retry_.expires_after(pause);
    pause = std::min(pause * 2, config_.retry_max);
    co_await retry_.async_wait(as_value);
  }
}

}  // namespace quorvels::relay
