// One logged-in endpoint's link on the relay server, and the registry that
// maps endpoint ids to links.
//
// A link's reader, writer and closing all run on the link's strand. Other
// links' readers reach it only through `push` (its bounded send queue) and
// `close`, both safe from any thread.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "relay/allowed_ids.hpp"
#include "relay/directory.hpp"
#include "relay/frame_assembler.hpp"
#include "relay/metrics.hpp"
#include "relaylink/link_stream.hpp"
#include "relaylink/send_queue.hpp"
#include "relayproto/protocol.hpp"

namespace quorvels::relay {

// The relay's logger: its process, its server and its links log under it.
inline constexpr std::string_view RELAY_LOG = "quorvels_relay";

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// How the server treats links; the defaults are the production values.
struct LinkLimits {
  // Frames and bytes waiting for one link, at most; more are dropped.
  size_t queue_frames = 512;
  size_t queue_bytes = 1024 * 1024;
  // How long a closing link may take to read its Goodbye and hang up.
  std::chrono::milliseconds linger{5000};
  // At most this many senders are told when a link goes away (PeerGone).
  size_t max_senders_remembered = 256;
  // Packets and packet bytes a link may send per second, and how much unused
  // allowance it may save up (bursts); packets beyond them are dropped. The
  // defaults are above what one link can carry, a ceiling rather than a
  // brake.
  uint64_t packets_per_second = 1'000'000;
  uint64_t bytes_per_second = uint64_t{1} << 30;
  std::chrono::milliseconds burst{1000};
  // How long a frame may take to arrive once its first byte has; a link
  // still inside it after that is cut. An endpoint writes each frame whole,
  // so only a stalled or hostile client gets near this.
  std::chrono::milliseconds frame_timeout{15000};
  // Bytes all links together may hold for frames still arriving. A link
  // whose frame would take more than is left is cut.
  uint64_t buffer_budget = uint64_t{64} << 20;
};

// A token bucket: `rate` tokens a second, holding at most `burst` worth.
// Starts full. Not thread-safe: one link's reader owns it.
class TokenBucket {
 public:
  TokenBucket(uint64_t rate, std::chrono::milliseconds burst);
  // True when `amount` tokens were there, and takes them.
  bool take(uint64_t amount, int64_t now_ms);
  // Puts back tokens taken by a `take` whose packet was dropped anyway.
  void give_back(uint64_t amount);

 private:
  void refill(int64_t now_ms);

  // In thousandths of a token, so that a refill every millisecond adds
  // exactly `rate`.
  uint64_t rate_;
  uint64_t capacity_milli_;
  uint64_t milli_;
  int64_t last_ms_ = 0;
};

class Link;

// Endpoint id to link, at most one link per id. Thread-safe.
class Registry {
 public:
  Registry();

  // Makes `link` the link of its id; returns the link it replaced, if any.
  std::shared_ptr<Link> add(std::shared_ptr<Link> link);
  // Removes `link` when it is still the link of its id; true if it was.
  bool remove(const Link& link);
  std::shared_ptr<Link> find(const EndpointId& id) const;
  std::vector<std::shared_ptr<Link>> all() const;
  size_t size() const;
  // Drops every link: links own the core that owns this registry, so the
  // server breaks that cycle when it ends.
  void clear();

 private:
  // Keyed with a random secret, so that ids chosen by clients cannot pile up
  // in one bucket.
  struct IdHash {
    std::array<uint8_t, 16> key;
    size_t operator()(const EndpointId& id) const;
  };
  static IdHash random_hash();

  mutable std::mutex mu_;
  std::unordered_map<EndpointId, std::shared_ptr<Link>, IdHash> links_;
};

// What every link shares: the registry, the counters, the limits and the
// address directory. Owned by the server and by every running session.
class DnsPublisher;

struct RelayCore {
  LinkLimits limits;
  Metrics metrics;
  Registry registry;
  // Signed address records (GET and PUT /v1/directory/<id>).
  Directory directory{metrics};
  // What links hold for frames still arriving, against limits.buffer_budget.
  BufferBudget buffers{metrics, LinkLimits{}.buffer_budget};
  // With a list, only these ids may log in, publish records or look them up
  // (with a signed proof); null: anyone.
  std::shared_ptr<AllowedIds> allowed;
  // False when /metrics is served on a port of its own instead.
  bool metrics_on_public_port = true;
  // Puts the records the directory stores into DNS; null without --dns-zone.
  std::shared_ptr<DnsPublisher> dns;

  bool allows(const EndpointId& id) const { return !allowed || allowed->allows(id); }
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  // `executor` is the link's strand; `stream` has just passed the login.
  Link(boost::asio::any_io_executor executor, std::unique_ptr<relaylink::LinkStream> stream, EndpointId id,
       std::shared_ptr<RelayCore> core);
  ~Link();

  // The id this link proved at login.
  const EndpointId& id() const { return id_; }

  // Registers the link, tells the client the server info, then relays until
  // the link ends; unregisters it and tells its senders it is gone. `early`
  // holds bytes that arrived right after the login. Run on the strand.
  awaitable<void> run(std::vector<uint8_t> early, relayproto::ServerInfo info);

  // Queues an encoded frame for the client, carrying `packets` packets of
  // `packet_bytes` in all; false when dropped.
  bool push(std::vector<uint8_t> frame, uint32_t packet_bytes = 0, uint32_t packets = 1);
  // The client announced that it takes batches of packets.
  bool takes_batches() const { return takes_batches_.load(std::memory_order_relaxed); }
  // Says Goodbye(reason) after what is queued and hangs up, waiting at most
  // the linger time for the client to read it; a frame half read is dropped
  // at once. Safe from any thread. False when the link was closing already.
  bool close(std::string reason);
  bool closing() const { return closing_.load(std::memory_order_relaxed); }

  // Remembers that `sender` sent packets here, so it can be told when this
  // link goes away.
  void note_sender(const EndpointId& sender);

  // Steady-clock milliseconds of the last bytes read from the client.
  int64_t last_heard_ms() const { return last_heard_ms_.load(std::memory_order_relaxed); }
  // Steady-clock milliseconds of the first byte of the frame being read; 0
  // between frames.
  int64_t frame_started_ms() const { return frame_started_ms_.load(std::memory_order_relaxed); }

 private:
  // The destination of the previous SendPacket, so that a steady stream to
  // one peer skips the registry. Local to the reader: it must not outlive it
  // (two links caching each other would keep both alive).
  struct RouteCache {
    std::shared_ptr<Link> link;
    EndpointId missing;  // last destination found absent (PeerGone sent)
    bool has_missing = false;
  };

  awaitable<void> read_loop(std::vector<uint8_t> early);
  awaitable<void> write_loop();
  awaitable<void> linger();
  // Reads what is there into a per-thread buffer; the view is valid until
  // the next suspension. While it waits a link lends out no buffer (TLS: one
  // byte).
  awaitable<std::tuple<error_code, std::span<const uint8_t>>> read_chunk();
  // Frees what the frame being read holds. On the strand.
  void drop_partial_frame();
  Status on_frame(uint8_t type, std::span<const uint8_t> payload, RouteCache& cache);
  void forward(const EndpointId& dst, std::span<const uint8_t> packet, RouteCache& cache);
  void forward_batch(const relayproto::SendPackets& batch, RouteCache& cache);
  // The rate limits' word on `packets` packets of `bytes` in all; counts a
  // refusal.
  bool within_limits(uint64_t packets, uint64_t bytes);
  // The link that packets for `dst` go to, or none (the sender is told once
  // per run of packets to the same absent id).
  Link* route(const EndpointId& dst, RouteCache& cache);

  boost::asio::any_io_executor executor_;
  std::unique_ptr<relaylink::LinkStream> stream_;
  const EndpointId id_;
  std::shared_ptr<RelayCore> core_;
  relaylink::SendQueue queue_;
  // Holds only a frame cut by the end of a read, and only while it is.
  FrameAssembler assembler_;
  // The one byte a TLS link's pending read waits for.
  uint8_t tls_first_byte_ = 0;
  // The previous plain read filled the buffer: read again before waiting.
  bool maybe_more_ = false;
  boost::asio::steady_timer linger_timer_;
  // The sending limits; used by the reader only.
  TokenBucket packet_bucket_;
  TokenBucket byte_bucket_;

  std::atomic<bool> closing_{false};
  std::atomic<bool> takes_batches_{false};
  std::atomic<int64_t> last_heard_ms_{0};
  std::atomic<int64_t> frame_started_ms_{0};

  std::mutex senders_mu_;
  std::vector<EndpointId> senders_;  // guarded by senders_mu_
};

}  // namespace quorvels::relay
