/*
 * Relays packets between logged-in clients: what one client sends for an id is re-encoded under
 * the sender's proved id and queued on the link registered for that id. Link::run registers the
 * link and runs a reader and a writer until both end. The reader assembles frames, and on_frame
 * takes packets through the rate limits and route to the other link's push. close only queues a
 * Goodbye and starts a timer; the reader stays until the client hangs up or the stream is closed.
 * The registry is shared under a mutex, while buckets and route cache belong to one reader.
 */
#include "relay/link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"

namespace quorvels::relay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Larger than the 16 KB of plaintext a TLS record can hold, so read_chunk can take a whole record
// in one go.
constexpr size_t READ_SIZE = 64 * 1024;

// One read buffer per thread, for every link: a link holds no buffer while
// it waits, and what it reads is used up before it waits again, except a
// frame cut by the end of the read (see FrameAssembler).
uint8_t* thread_read_buffer() {
  // Allocated on a thread's first read and reused from then on; each read overwrites the last one,
  // so nobody may keep a view into it across a suspension.
  thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[READ_SIZE]);
  return buffer.get();
}

}  // namespace

Registry::IdHash Registry::random_hash() {
  IdHash h;
  randombytes_buf(h.key.data(), h.key.size());
  return h;
}

// The hash object is passed in because a default-made IdHash would leave its key uninitialised.
Registry::Registry() : links_(16, random_hash()) {}

size_t Registry::IdHash::operator()(const EndpointId& id) const {
  uint64_t out;
  static_assert(crypto_shorthash_BYTES == sizeof(out));
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), id.bytes.data(), id.bytes.size(), key.data());
  return static_cast<size_t>(out);
}

// The swap happens under one lock, so a lookup sees either the old link or the new one and never a
// gap. The caller must close the link it gets back, which can no longer be found here.
std::shared_ptr<Link> Registry::add(std::shared_ptr<Link> link) {
  std::lock_guard lock(mu_);
  auto& slot = links_[link->id()];
  std::shared_ptr<Link> old = std::move(slot);
  slot = std::move(link);
  return old;
}

// Compares the link itself, not just the id: a replaced link that ends late finds its successor in
// the slot, leaves it there and gets false.
bool Registry::remove(const Link& link) {
  std::lock_guard lock(mu_);
  auto it = links_.find(link.id());
  if (it == links_.end() || it->second.get() != &link) return false;
  links_.erase(it);
  return true;
}

std::shared_ptr<Link> Registry::find(const EndpointId& id) const {
  std::lock_guard lock(mu_);
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : it->second;
}

// Copies the pointers, so the caller can work on the links without holding the mutex and each
// stays alive meanwhile.
std::vector<std::shared_ptr<Link>> Registry::all() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Link>> out;
  out.reserve(links_.size());
  for (const auto& [id, link] : links_) out.push_back(link);
  return out;
}

void Registry::clear() {
  // Declared outside the locked block so that the links are destroyed after the mutex is released.
  // swap exchanges the hash objects too, so this map gets the same key and links_ stays properly
  // keyed.
  std::unordered_map<EndpointId, std::shared_ptr<Link>, IdHash> dropped(0, links_.hash_function());
  {
    std::lock_guard lock(mu_);
    dropped.swap(links_);
  }
}

size_t Registry::size() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

// A rate per second equals the same number of thousandths per millisecond, so capacity is rate
// times burst in milliseconds. A rate of 1000 with a burst of 1000 ms gives 1,000,000 thousandths,
// or 1000 tokens. A burst below 1 ms counts as 1 ms.
TokenBucket::TokenBucket(uint64_t rate, std::chrono::milliseconds burst)
    : rate_(rate),
      capacity_milli_(rate * static_cast<uint64_t>(std::max<int64_t>(burst.count(), 1))),
      milli_(capacity_milli_),
      last_ms_(steady_ms()) {}

void TokenBucket::refill(int64_t now_ms) {
  if (now_ms <= last_ms_) return;
  uint64_t elapsed = static_cast<uint64_t>(now_ms - last_ms_);
  last_ms_ = now_ms;
  // Past a full bucket's worth of time the bucket is full anyway; this
  // also keeps the product from overflowing.
  if (rate_ == 0 || elapsed >= capacity_milli_ / rate_ + 1) {
    milli_ = capacity_milli_;
    return;
  }
  milli_ = std::min(capacity_milli_, milli_ + elapsed * rate_);
}

bool TokenBucket::take(uint64_t amount, int64_t now_ms) {
  refill(now_ms);
  uint64_t cost = amount * 1000;
  // All or nothing: a refusal takes no tokens, so a smaller request may still pass right after.
  if (cost > milli_) return false;
  milli_ -= cost;
  return true;
}

void TokenBucket::give_back(uint64_t amount) { milli_ = std::min(capacity_milli_, milli_ + amount * 1000); }

// The members read their limits through core_, which is declared before them and so is set first;
// the parameter is already moved from by then.
Link::Link(asio::any_io_executor executor, std::unique_ptr<relaylink::LinkStream> stream, EndpointId id,
           std::shared_ptr<RelayCore> core)
    : executor_(executor),
      stream_(std::move(stream)),
      id_(id),
      core_(std::move(core)),
      queue_(executor, core_->limits.queue_frames, core_->limits.queue_bytes),
      assembler_(core_->buffers),
      linger_timer_(executor),
      packet_bucket_(core_->limits.packets_per_second, core_->limits.burst),
      byte_bucket_(core_->limits.bytes_per_second, core_->limits.burst) {
  // Starts at the present, since a zero would make a new link look silent for as long as the
  // steady clock has run.
  last_heard_ms_ = steady_ms();
}

Link::~Link() = default;

awaitable<void> Link::run(std::vector<uint8_t> early, relayproto::ServerInfo info) {
  auto self = shared_from_this();
  auto log = logger(RELAY_LOG);
  // Server info goes first, before anyone can route packets here, and what
  // this relay takes beyond single packets with it (older clients skip it).
  push(relayproto::encode_frame(info));
  push(relayproto::encode_frame(relayproto::Features{relayproto::FEATURE_PACKET_BATCHES}));
  // From here on other links can find this one and push to it. The older link for the same id is
  // closed only after it has been replaced, so packets for the id already go to the new one.
  if (auto old = core_->registry.add(self)) {
    log->info("link replaced id={}", id_.to_text());
    old->close("replaced by a newer link for this endpoint id");
  }
  // Set from the registry's size instead of being counted up and down, so a replacement does not
  // count as an extra client.
  core_->metrics.clients = static_cast<int64_t>(core_->registry.size());
  log->debug("link up id={}", id_.to_text());

  // Waits for both loops. Each one's end brings the other's about: the reader closes the queue and
  // the stream, and a failed writer closes the stream under the reader.
  co_await (read_loop(std::move(early)) && write_loop());

  // Wakes a waiting linger, which would otherwise keep this link alive until its time is up.
  linger_timer_.cancel();
  bool was_current = core_->registry.remove(*this);
  core_->metrics.clients = static_cast<int64_t>(core_->registry.size());
  log->debug("link down id={}", id_.to_text());
  // A replaced link tells nobody: its id is still connected through the newer link, so PeerGone
  // would be false.
  if (!was_current) co_return;
  std::vector<EndpointId> senders;
  {
    std::lock_guard lock(senders_mu_);
    // Taken out under the lock and walked without it, so no push to another link happens while
    // senders_mu_ is held.
    senders.swap(senders_);
  }
  for (const auto& sender : senders) {
    if (auto link = core_->registry.find(sender)) link->push(relayproto::encode_frame(relayproto::PeerGone{id_, relayproto::PeerGoneReason::disconnected}));
  }
}

bool Link::push(std::vector<uint8_t> frame, uint32_t packet_bytes, uint32_t packets) {
  return queue_.push(std::move(frame), packet_bytes, packets);
}

bool Link::close(std::string reason) {
  // The exchange lets exactly one caller go on, so there is one Goodbye and one linger timer
  // however many threads close the link at once.
  if (closing_.exchange(true)) return false;
  logger(RELAY_LOG)->debug("closing link id={} reason={}", id_.to_text(), reason);
  queue_.push_last(relayproto::encode_frame(relayproto::Goodbye{std::move(reason)}));
  // The reader reads no more frames: what it holds of one goes back to the
  // budget now, not when the client gets round to hanging up.
  asio::post(executor_, [self = shared_from_this()] { self->drop_partial_frame(); });
  spawn_logged(executor_, linger(), "relay link linger");
  return true;
}

void Link::drop_partial_frame() {
  assembler_.release();
  frame_started_ms_.store(0, std::memory_order_relaxed);
}

awaitable<void> Link::linger() {
  auto self = shared_from_this();
  linger_timer_.expires_after(core_->limits.linger);
  auto [ec] = co_await linger_timer_.async_wait(as_value);
  // An error means run cancelled the timer because the link has already ended. On expiry, closing
  // the stream makes the pending read fail, which ends read_loop and so the link.
  if (!ec) stream_->close();
}

void Link::note_sender(const EndpointId& sender) {
  std::lock_guard lock(senders_mu_);
  // Senders past the cap are still served but get no PeerGone when this link ends. The linear
  // search below is affordable because route calls this only after a registry lookup, not for each
  // packet.
  if (senders_.size() >= core_->limits.max_senders_remembered) return;
  for (const auto& s : senders_) {
    if (s == sender) return;
  }
  senders_.push_back(sender);
}

awaitable<std::tuple<error_code, std::span<const uint8_t>>> Link::read_chunk() {
  if (auto* tls = stream_->tls()) {
    // The pending read asks for one byte, so that a waiting link lends the
    // TLS layer nothing else. Once it has come, the rest of its record is
    // already decrypted inside the TLS layer and is taken at once.
    auto [ec, n] = co_await stream_->read_some(asio::buffer(&tls_first_byte_, 1));
    if (ec || n == 0) co_return std::tuple{ec, std::span<const uint8_t>()};
    // Fetched after the wait, because the coroutine may resume on another thread than the one it
    // was suspended on.
    uint8_t* buffer = thread_read_buffer();
    buffer[0] = tls_first_byte_;
    size_t got = 1;
    SSL* ssl = tls->native_handle();
    const int pending = SSL_pending(ssl);
    if (pending > 0) {
      // For a record of 1200 bytes, one byte came above and 1199 are pending, so the view covers
      // 1200. If this read yields nothing, the first byte is still handed on.
      const int r = SSL_read(ssl, buffer + 1, std::min(pending, static_cast<int>(READ_SIZE - 1)));
      if (r > 0) got += static_cast<size_t>(r);
    }
    co_return std::tuple{error_code{}, std::span<const uint8_t>(buffer, got)};
  }
  auto& socket = stream_->socket();
  for (;;) {
    if (!maybe_more_) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, as_value);
      if (ec) co_return std::tuple{ec, std::span<const uint8_t>()};
    }
    uint8_t* buffer = thread_read_buffer();
    error_code ec;
    size_t n = socket.read_some(asio::buffer(buffer, READ_SIZE), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      maybe_more_ = false;
      continue;
    }
    // A full buffer suggests more is waiting, so the next call tries without a wait. For 150,000
    // bytes already there, reads of 65,536, 65,536 and 18,928 follow each other, and the short one
    // brings the wait back. If exactly one buffer was there, the extra try gets would_block and
    // then waits.
    maybe_more_ = !ec && n == READ_SIZE;
    co_return std::tuple{ec, std::span<const uint8_t>(buffer, n)};
  }
}

awaitable<void> Link::read_loop(std::vector<uint8_t> early) {
  auto log = logger(RELAY_LOG);
  if (!stream_->is_tls()) {
    error_code ignored;
    // read_chunk reads directly after a readiness wait, or without one; on a blocking socket an
    // empty read would stall the whole thread.
    stream_->socket().non_blocking(true, ignored);
  }
  RouteCache cache;
  auto handle = [&](uint8_t type, std::span<const uint8_t> payload) { return on_frame(type, payload, cache); };
  auto feed = [&](std::span<const uint8_t> bytes, int64_t now) {
    if (closing()) return;  // after Goodbye, only waiting for the hang-up
    Status s = assembler_.feed(bytes, now, handle);
    // Published after each feed so that other threads can see how long a frame has been arriving
    // without touching the assembler.
    frame_started_ms_.store(assembler_.frame_started_ms(), std::memory_order_relaxed);
    if (s.ok()) return;
    if (assembler_.over_budget()) {
      core_->metrics.links_cut_buffer_budget.fetch_add(1, std::memory_order_relaxed);
      log->info("link cut id={}: {}", id_.to_text(), s.error().message());
      close(s.error().message());
      return;
    }
    core_->metrics.protocol_errors.fetch_add(1, std::memory_order_relaxed);
    log->info("protocol error id={} error={}", id_.to_text(), s.error().message());
    close("protocol error: " + s.error().message());
  };
  if (!early.empty()) {
    feed(early, steady_ms());
    std::vector<uint8_t>().swap(early);  // the coroutine keeps it as long as the link runs
  }
  for (;;) {
    auto [ec, bytes] = co_await read_chunk();
    if (ec) {
      if (ec == asio::error::eof && !closing() && !assembler_.idle()) {
        log->debug("link ended inside a frame id={}", id_.to_text());
      } else if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
        log->debug("link read failed id={} error={}", id_.to_text(), ec.message());
      }
      break;
    }
    const int64_t now = steady_ms();
    last_heard_ms_.store(now, std::memory_order_relaxed);
    feed(bytes, now);
  }
  drop_partial_frame();
  cache.link.reset();
  // Makes a later close return false instead of queueing a Goodbye, and makes other readers that
  // cached this link look its id up again.
  closing_ = true;
  queue_.close();
  stream_->close();
}

awaitable<void> Link::write_loop() {
  auto core = core_;
  // Named, not a temporary inside the co_await: g++ 12 may destroy such
  // temporaries twice.
  relaylink::SendQueue::Observer count = [core](uint64_t packets, uint64_t bytes) {
    core->metrics.packets_relayed.fetch_add(packets, std::memory_order_relaxed);
    core->metrics.bytes_relayed.fetch_add(bytes, std::memory_order_relaxed);
  };
  error_code ec = co_await queue_.pump(*stream_, std::move(count));
  if (ec) {
    stream_->close();
  } else {
    // Ends only the sending side, so the client can still read what was sent, Goodbye included;
    // the reader then waits for its hang-up.
    stream_->shutdown_send();
  }
}

Status Link::on_frame(uint8_t type, std::span<const uint8_t> payload, RouteCache& cache) {
  QR_TRY(relayproto::Frame frame, relayproto::decode_frame(type, payload));
  if (auto* send = std::get_if<relayproto::SendPacket>(&frame)) {
    forward(send->dst, send->packet, cache);
    return {};
  }
  if (auto* batch = std::get_if<relayproto::SendPackets>(&frame)) {
    forward_batch(*batch, cache);
    return {};
  }
  if (auto* ping = std::get_if<relayproto::Ping>(&frame)) {
    push(relayproto::encode_frame(relayproto::Pong{ping->data}));
    return {};
  }
  if (auto* features = std::get_if<relayproto::Features>(&frame)) {
    takes_batches_.store((features->bits & relayproto::FEATURE_PACKET_BATCHES) != 0, std::memory_order_relaxed);
    return {};
  }
  // Unknown frame types are ignored, so a newer client can send them without being cut off; the
  // error below makes read_loop close the link.
  if (std::holds_alternative<relayproto::Pong>(frame) || std::holds_alternative<relayproto::UnknownFrame>(frame)) return {};
  return Error(fmt::format("unexpected {} frame from a client", relayproto::frame_name(type)));
}

bool Link::within_limits(uint64_t packets, uint64_t bytes) {
  const int64_t now = steady_ms();
  if (!packet_bucket_.take(packets, now)) {
    core_->metrics.dropped_rate_limited.fetch_add(packets, std::memory_order_relaxed);
    return false;
  }
  if (!byte_bucket_.take(bytes, now)) {
    // The byte limit refused, so the packet tokens go back; otherwise refused bytes would also use
    // up the packet allowance.
    packet_bucket_.give_back(packets);
    core_->metrics.dropped_rate_limited.fetch_add(packets, std::memory_order_relaxed);
    return false;
  }
  return true;
}

Link* Link::route(const EndpointId& dst, RouteCache& cache) {
  if (!cache.link || cache.link->id() != dst || cache.link->closing()) {
    // An absent id is looked up for every packet, so a peer that logs in is reached by the next
    // one. A closing link counts as absent.
    cache.link = core_->registry.find(dst);
    if (cache.link && cache.link->closing()) cache.link.reset();
    if (cache.link) {
      cache.link->note_sender(id_);
      cache.has_missing = false;
    }
  }
  if (cache.link) return cache.link.get();
  // Once per run of packets to the same absent id, not once per packet.
  if (!cache.has_missing || cache.missing != dst) {
    cache.missing = dst;
    cache.has_missing = true;
    push(relayproto::encode_frame(relayproto::PeerGone{dst, relayproto::PeerGoneReason::not_connected}));
  }
  return nullptr;
}

void Link::forward(const EndpointId& dst, std::span<const uint8_t> packet, RouteCache& cache) {
  auto& metrics = core_->metrics;
  // Checked before routing, so packets over the limit cost no registry lookup and cause no
  // PeerGone.
  if (!within_limits(1, packet.size())) return;
  Link* to = route(dst, cache);
  if (!to) {
    metrics.dropped_no_peer.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::vector<uint8_t> frame;
  // The packet is a view into the read buffer, so it is encoded into a frame of its own before it
  // waits in the queue. The sender id is the one proved at login, not one the client supplies.
  relayproto::append_frame(frame, relayproto::RecvPacket{id_, packet});
  if (!to->push(std::move(frame), static_cast<uint32_t>(packet.size()))) {
    metrics.dropped_queue_full.fetch_add(1, std::memory_order_relaxed);
  }
}

void Link::forward_batch(const relayproto::SendPackets& batch, RouteCache& cache) {
  uint32_t packets = 0;
  uint32_t bytes = 0;
  relayproto::for_each_packet(batch.records, [&](std::span<const uint8_t> p) {
    ++packets;
    bytes += static_cast<uint32_t>(p.size());
  });
  if (!within_limits(packets, bytes)) {
    // Judged one packet at a time, a batch larger than what the limits hold
    // still gets through as far as they allow.
    relayproto::for_each_packet(batch.records, [&](std::span<const uint8_t> p) { forward(batch.dst, p, cache); });
    return;
  }
  auto& metrics = core_->metrics;
  Link* to = route(batch.dst, cache);
  if (!to) {
    metrics.dropped_no_peer.fetch_add(packets, std::memory_order_relaxed);
    return;
  }
  if (to->takes_batches()) {
    // Passed on whole: the sender's proved id in place of the receiver's.
    std::vector<uint8_t> frame;
    relayproto::append_frame(frame, relayproto::RecvPackets{id_, batch.records});
    // The batch is one queue entry, so it is queued or dropped as a whole; three packets of 1200
    // bytes are pushed as 3600 bytes and 3 packets.
    if (!to->push(std::move(frame), bytes, packets)) metrics.dropped_queue_full.fetch_add(packets, std::memory_order_relaxed);
    return;
  }
  // The receiver has not announced batches, so each packet gets its own frame, and a queue that
  // fills midway drops only those that no longer fit.
  relayproto::for_each_packet(batch.records, [&](std::span<const uint8_t> p) {
    std::vector<uint8_t> frame;
    relayproto::append_frame(frame, relayproto::RecvPacket{id_, p});
    if (!to->push(std::move(frame), static_cast<uint32_t>(p.size()))) {
      metrics.dropped_queue_full.fetch_add(1, std::memory_order_relaxed);
    }
  });
}

}  // namespace quorvels::relay
