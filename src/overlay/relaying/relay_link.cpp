/*
 * One coroutine, run, owns the connection cycle: it connects, flushes waiting packets, pumps
 * events to the handlers, then pauses before the next round. The public calls do not connect by
 * themselves; they set flags and close the client or cancel the timer, which wakes the coroutine
 * to act on them. client_ joins the two sides: while it is set, sends go straight to the client,
 * otherwise they collect in waiting_. Handlers may call back into the link, so closed_ is tested
 * again after waits and callbacks. Nothing here locks, so calls belong on the strand.
 */
#include "overlay/relaying/relay_link.hpp"

#include <sodium.h>

#include <utility>

#include "overlay/base/log.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"

namespace quorvels::overlay {

namespace {

// Packets that wait for a link that is down, at most.
constexpr size_t MAX_WAITING = 64;
// A link that stayed up this long starts its next back-off from the minimum.
constexpr auto STABLE_LINK = std::chrono::seconds(10);

// The whole cause chain on one line: why a link failed (a refused
// certificate, say) is usually in the innermost cause.
std::string one_line(const Error& e) {
  std::string out = e.message();
  for (const auto& cause : e.causes()) out.append(": ").append(cause);
  return out;
}

}  // namespace

std::chrono::milliseconds Backoff::jittered(std::chrono::milliseconds base) {
  if (base.count() <= 1) return base;
  // The upper bound of randombytes_uniform is exclusive, hence the + 1: a base of 500 ms loses 0
  // to 250 ms and gives a pause of 250 to 500 ms.
  auto half = static_cast<uint32_t>(base.count() / 2);
  return base - std::chrono::milliseconds(randombytes_uniform(half + 1));
}

RelayLink::RelayLink(Strand strand, overlay::RelayClientOptions options, Backoff backoff, Handlers handlers)
    : strand_(std::move(strand)),
      options_(std::move(options)),
      backoff_(backoff),
      handlers_(std::move(handlers)),
      timer_(strand_, options_.clock) {}

void RelayLink::start(std::shared_ptr<overlay::RelayClient> connected) {
  last_active_ = options_.clock.now_ns();
  spawn_logged(strand_, run(std::move(connected)), "relay link");
}

void RelayLink::close() {
  if (closed_) return;
  closed_ = true;
  // The handlers stay: close may run inside one of them.
  waiting_.clear();
  timer_.cancel();
  if (client_) client_->close();
}

bool RelayLink::send(const EndpointId& dst, std::span<const uint8_t> packet) {
  if (closed_) return false;
  last_active_ = options_.clock.now_ns();
  if (client_) return client_->send(dst, packet);
  // A full list refuses the new packet and keeps the older ones, so the 65th is dropped.
  if (waiting_.size() >= MAX_WAITING) return false;
  waiting_.push_back(Waiting{dst, std::vector<uint8_t>(packet.begin(), packet.end())});
  return true;
}

bool RelayLink::send_burst(const EndpointId& dst, const uint8_t* data, size_t len, size_t segment) {
  if (closed_ || segment == 0) return false;
  if (client_) {
    last_active_ = options_.clock.now_ns();
    return client_->send_burst(dst, data, len, segment);
  }
  // While down, 2500 bytes in segments of 1200 become packets of 1200, 1200 and 100. Unlike the
  // client's burst this is not all or none: send comes before && so that later segments are still
  // tried, and false means at least one was dropped.
  bool all = true;
  for (size_t off = 0; off < len; off += segment) {
    all = send(dst, std::span<const uint8_t>(data + off, std::min(segment, len - off))) && all;
  }
  return all;
}

void RelayLink::ping() {
  if (!closed_ && client_) client_->ping();
}

void RelayLink::reconnect() {
  if (closed_) return;
  // Outlives an attempt already under way: if that one fails, the next follows without a pause.
  hurry_ = true;
  rejoining_ = true;
  if (client_) {
    client_->close();  // the pump ends, and the loop connects again
  } else {
    timer_.cancel();  // a pause ends early; an attempt under way goes on
  }
}

asio::awaitable<void> RelayLink::pause(std::chrono::milliseconds d) {
  if (std::exchange(hurry_, false)) co_return;
  timer_.expires_after(Backoff::jittered(d));
  co_await timer_.async_wait(as_value);
}

asio::awaitable<void> RelayLink::run(std::shared_ptr<overlay::RelayClient> connected) {
  // Keeps the link alive while the loop runs, so dropping the last outside reference does not end
  // it; close() does.
  auto self = shared_from_this();
  auto log = logger(LOG_RELAY);
  std::chrono::milliseconds delay = backoff_.min;
  std::shared_ptr<overlay::RelayClient> client = std::move(connected);
  while (!closed_) {
    if (!client) {
      auto attempt = co_await overlay::RelayClient::connect(options_);
      // close() during an attempt had no client_ to close, so a login that still succeeds must be
      // ended here.
      if (closed_) {
        if (attempt.ok()) (*attempt)->close();
        break;
      }
      if (!attempt.ok()) {
        rejoining_ = false;
        ++failures_;
        log->debug("relay link attempt failed relay={} failures={} error={}", options_.url, failures_,
                   one_line(attempt.error()));
        if (handlers_.on_down) handlers_.on_down(*this, attempt.error());
        if (closed_) break;
        co_await pause(delay);
        delay = std::min(delay * 2, backoff_.max);
        continue;
      }
      client = std::move(*attempt);
    }
    const uint64_t began = options_.clock.now_ns();
    client_ = client;
    rejoining_ = false;
    failures_ = 0;
    round_trips_.add(client->login_rtt());
    log->info("relay link up relay={} login_rtt={:.2f}ms", options_.url,
              std::chrono::duration<double, std::milli>(client->login_rtt()).count());
    // Flushed before on_up, so that packets which waited go ahead of any the handler sends.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (const auto& w : waiting) client->send(w.dst, w.packet);
    if (handlers_.on_up) handlers_.on_up(*this);
    Error why("closed");
    if (!closed_) why = co_await pump(*client);
    // Reset before on_down, so that the handler sees up() as false and its sends wait for the next
    // connection.
    client_.reset();
    client->close();
    client.reset();
    if (closed_) break;
    log->info("relay link down relay={} error={}", options_.url, one_line(why));
    if (handlers_.on_down) handlers_.on_down(*this, why);
    if (closed_) break;
    const auto stable = static_cast<uint64_t>(std::chrono::nanoseconds(STABLE_LINK).count());
    // A login alone does not reset the delay, so a relay that keeps dropping us early still meets
    // growing pauses: 500, 1000, 2000 ms and so on up to 30000. hurry_ must be read before pause,
    // which clears it.
    if (options_.clock.now_ns() - began >= stable || hurry_) delay = backoff_.min;
    co_await pause(delay);
    delay = std::min(delay * 2, backoff_.max);
  }
  client_.reset();
}

asio::awaitable<Error> RelayLink::pump(overlay::RelayClient& client) {
  for (;;) {
    auto event = co_await client.receive();
    if (closed_) co_return Error("closed");
    if (!event.ok()) co_return std::move(event).error();
    last_active_ = options_.clock.now_ns();
    if (auto* packet = std::get_if<overlay::RelayedPacket>(&*event)) {
      if (handlers_.on_packet) handlers_.on_packet(*this, packet->src, packet->data);
    } else if (auto* trip = std::get_if<overlay::RelayRoundTrip>(&*event)) {
      round_trips_.add(trip->rtt);
      if (handlers_.on_round_trip) handlers_.on_round_trip(*this);
    } else if (auto* gone = std::get_if<overlay::RelayPeerGone>(&*event)) {
      logger(LOG_RELAY)->debug("relay says peer gone relay={} peer={} reason={}", options_.url, gone->id.to_text(),
                               static_cast<int>(gone->reason));
      if (handlers_.on_peer_gone) handlers_.on_peer_gone(*this, gone->id);
    }
    if (closed_) co_return Error("closed");
    // With more events buffered the call is held back, so one read of several packets ends in a
    // single on_burst_end.
    if (client.buffered_events() == 0 && handlers_.on_burst_end) handlers_.on_burst_end(*this);
  }
}

}  // namespace quorvels::overlay
