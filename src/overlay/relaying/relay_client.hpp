// The endpoint's side of a relay link: connect to a relay URL, upgrade, log
// in with the endpoint's key, then send and receive packets.
//
// Knows nothing of QUIC or of path choice: the overlay decides what to send
// through which relay. Reconnection and back-off are the caller's too.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "overlay/dial/relay_dial.hpp"
#include "overlay/dial/relay_url.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/timer_clock.hpp"
#include "relaylink/link_stream.hpp"
#include "relaylink/send_queue.hpp"
#include "relayproto/protocol.hpp"

namespace quorvels::overlay {

using boost::system::error_code;

struct RelayClientOptions {
  // The relay URL (serialised form).
  std::string url;
  // The endpoint's Ed25519 secret key seed; its public key is the id the link
  // proves.
  std::array<uint8_t, 32> secret_seed{};
  // How the TCP connection is made; direct when empty.
  RelayDialer dial;
  // For https relays; the system trust store when null.
  std::shared_ptr<ssl::context> tls;
  // Bounds dialling, TLS, the upgrade and the login together, on `clock`.
  std::chrono::milliseconds handshake_timeout{15000};
  // Frames waiting to be written, at most.
  size_t send_queue_frames = 512;
  size_t send_queue_bytes = 1024 * 1024;
  // A link that carries our packets but has heard nothing back for
  // `quiet` is asked for a pong; one that then stays without an answer
  // for `answer_within` is taken as dead, so that a new connection
  // replaces it (TCP's own retransmissions back off to many seconds).
  std::chrono::milliseconds quiet{2000};
  std::chrono::milliseconds answer_within{5000};
  // The clock the handshake's time limit, the login's round trip and the
  // link's silence and pings are measured on (the endpoint's).
  Clock clock;
};

// A packet from `src`, as the relay vouches: `src` proved its key to it.
struct RelayedPacket {
  EndpointId src;
  std::vector<uint8_t> data;
};

// The relay says `id` is gone (PeerGone).
struct RelayPeerGone {
  EndpointId id;
  relayproto::PeerGoneReason reason = relayproto::PeerGoneReason::disconnected;
};

// The relay answered our latest ping (see RelayClient::ping) after `rtt`.
struct RelayRoundTrip {
  std::chrono::nanoseconds rtt{0};
};

using RelayEvent = std::variant<RelayedPacket, RelayPeerGone, RelayRoundTrip>;

// One logged-in link to one relay.
//
// Lives on the executor of the coroutine that called `connect` (on a
// multi-threaded runtime: a strand); `receive` must be awaited from that
// executor, one call at a time. `send` and `close` are safe from any thread.
// The link's own tasks keep it alive until it closes.
class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // Dials, upgrades and logs in. Fails with "relay link to <url>" over what
  // went wrong, for example "relay closed the link: login refused: bad
  // signature" (of kind ErrorKind::refused: the relay answered the login
  // with a Goodbye), a TLS verification failure or "no answer within
  // 15000 ms".
  // Call `close` when done: the link's own tasks keep it alive until then.
  static awaitable<Result<std::shared_ptr<RelayClient>>> connect(RelayClientOptions options);

  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;
  ~RelayClient();

  // The id this link proved.
  const EndpointId& id() const { return id_; }
  // What the relay said about itself after the login.
  const relayproto::ServerInfo& server_info() const { return info_; }
  const RelayTarget& target() const { return target_; }
  // From sending the login to the relay's answer: one round trip.
  std::chrono::nanoseconds login_rtt() const { return login_rtt_; }

  // Sends a Ping; its Pong comes out of `receive` as a RelayRoundTrip.
  // Nothing while an earlier ping waits for its answer. On the link's
  // executor only.
  void ping();

  // Queues `packet` for `dst`; false when it was dropped (link closed, send
  // queue full, or packet empty or larger than MAX_PACKET_SIZE).
  bool send(const EndpointId& dst, std::span<const uint8_t> packet);
  // Queues `len` bytes as packets of `segment` bytes each (the last may be
  // shorter) for `dst`, all or none: one queue entry for the whole burst,
  // and as few frames as the relay allows (batches once it announced them).
  // False when dropped (as for send).
  bool send_burst(const EndpointId& dst, const uint8_t* data, size_t len, size_t segment);

  // The next packet or notice. Answers the relay's pings on the way, so keep
  // one receive pending: the relay closes a link that leaves its pings
  // unanswered for two and a half keep-alive periods. Fails once the link has
  // ended, saying why (the relay's Goodbye reason when it gave one).
  awaitable<Result<RelayEvent>> receive();

  // Events already read from the relay: that many `receive` calls complete
  // without waiting. On the link's executor only.
  size_t buffered_events() const { return ready_.size() + (early_.empty() ? 0 : 1); }

  // Ends the link; a pending `receive` fails.
  void close();

  bool closed() const { return closed_.load(); }
  // True once the relay said it takes batches of packets.
  bool relay_takes_batches() const { return relay_takes_batches_.load(std::memory_order_relaxed); }

 private:
  struct Token {};

 public:
  // For make_shared inside `connect` only (Token is private).
  RelayClient(Token, boost::asio::any_io_executor executor, std::unique_ptr<relaylink::LinkStream> stream, RelayTarget target,
              EndpointId id, relayproto::ServerInfo info, std::chrono::nanoseconds login_rtt,
              const RelayClientOptions& options);

 private:
  // Writes the send queue until the link ends.
  awaitable<void> run_writer();
  // Closes the link when the relay has been silent for too long, or has
  // not answered a ping in time.
  awaitable<void> run_watchdog();
  // Handles one frame; sets `out` when it is an event for the caller.
  Status on_frame(uint8_t type, std::span<const uint8_t> payload, std::optional<RelayEvent>& out);
  void fail(Error error);

  boost::asio::any_io_executor executor_;
  std::unique_ptr<relaylink::LinkStream> stream_;
  const RelayTarget target_;
  const EndpointId id_;
  const relayproto::ServerInfo info_;
  const std::chrono::nanoseconds login_rtt_;
  relaylink::SendQueue queue_;

  // The ping waiting for its pong, on the link's executor.
  std::optional<relayproto::Ping> ping_out_;
  uint64_t ping_sent_ns_ = 0;

  // Used only by receive(), on the link's executor.
  relayproto::FrameReader reader_;
  std::vector<uint8_t> read_buffer_;
  // Bytes read during the handshake that belong to the frame stream.
  std::vector<uint8_t> early_;
  std::deque<RelayEvent> ready_;

  std::atomic<bool> closed_{false};
  // The relay announced that it takes batches of packets (SendPackets).
  std::atomic<bool> relay_takes_batches_{false};
  // The time on clock_ of the last bytes from the relay, and of the last
  // packet queued for it, in nanoseconds.
  const Clock clock_;
  std::atomic<uint64_t> last_heard_ns_{0};
  std::atomic<uint64_t> last_sent_ns_{0};
  const std::chrono::milliseconds quiet_;
  const std::chrono::milliseconds answer_within_;
  // Why the link ended; set once, read after closed_ (guarded by closed_mu_).
  std::mutex closed_mu_;
  std::optional<Error> close_reason_;
  // Wakes the watchdog; cancelled on close.
  ClockTimer watchdog_timer_;
};

}  // namespace quorvels::overlay
