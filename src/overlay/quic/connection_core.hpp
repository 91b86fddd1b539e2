// One QUIC connection: ngtcp2 and GnuTLS glue, its streams and its timer.
//
// Everything here runs on the endpoint's strand. ngtcp2 does no I/O: packets
// come in through on_packet (from the path layer), go out through flush()
// (to the path layer), and one timer follows ngtcp2's expiry. The C
// callbacks are noexcept trampolines into members; they never destroy the
// connection and never run callers' code (waiters complete by posting).
//
// Lifecycle: handshaking -> established -> closing (we sent CONNECTION_CLOSE)
// or draining (the peer closed) -> finished (ngtcp2 state freed, routes
// removed). Idle time-outs and dropped handshakes go straight to finished.
// The close reason is set once, when the connection stops being usable.
//
// Ownership: the endpoint's connection set owns the core until it finishes
// (the path layer's routes only point at it), and nothing else does for
// longer than one call: public handles (Connection, and the stream halves
// through it) hold it weakly and share only its Ending, so a finished core
// is freed whoever still holds a handle. The core owns its streams' state;
// stream handles share it. The core reaches its endpoint only through
// ConnectionOwner (connection_owner.hpp), by a pointer that owns nothing: the
// endpoint ends every connection it still holds before it goes (shut_down, or
// its destructor), and a finished core never touches it again.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "overlay/base/waiter.hpp"
#include "overlay/base/waiter_list.hpp"
#include "overlay/net/path.hpp"
#include "overlay/quic/close_reason.hpp"
#include "overlay/quic/connection_owner.hpp"
#include "overlay/quic/stream_state.hpp"
#include "overlay/quic/tls.hpp"
#include "platform/error.hpp"
#include "platform/timer_clock.hpp"

namespace quorvels::overlay {

class ConnectionCore : public PacketReceiver, public std::enable_shared_from_this<ConnectionCore> {
 public:
  using StreamResult = Result<std::shared_ptr<StreamState>>;

  // Bytes a stream may hold that the peer has not acknowledged yet. A write
  // beyond this waits for acknowledgements: the writer's back-pressure.
  static constexpr size_t SEND_BUFFER_LIMIT = 8u << 20;
  // Received bytes waiting in a connection's stream buffers whose connection
  // credit goes back on arrival: well above what a few stalled streams hold
  // (a stream's window grows only while its reader keeps up), so they never
  // take the connection's credit from the others. It also bounds what one
  // connection makes this process buffer.
  static constexpr uint64_t MAX_BUFFERED = 128ull << 20;

  // A connection to `expected` at `path`, offering `alpn`; sends its first
  // flight at once. Strand only.
  static Result<std::shared_ptr<ConnectionCore>> dial(ConnectionOwner& owner, PeerPath path,
                                                      const EndpointId& expected, const std::string& alpn);
  // A connection for a client's Initial packet `hd` that came from `from`.
  static Result<std::shared_ptr<ConnectionCore>> accept(ConnectionOwner& owner,
                                                        const SocketAddr& from, const ngtcp2_pkt_hd& hd,
                                                        const std::vector<std::string>& alpns);
  ~ConnectionCore() override;

  // PacketReceiver.
  void on_packet(const SocketAddr& from, std::span<uint8_t> packet, uint64_t now) override;
  void on_receive_burst_end() override;
  void on_writable() override;
  void on_path_moved() override;

  // --- Any thread. ---
  // Nothing while usable; afterwards why it ended.
  std::optional<CloseReason> close_reason() const { return ending_->get(); }
  const std::shared_ptr<Ending>& ending() const { return ending_; }
  // The authenticated peer; valid once established.
  const EndpointId& remote_id() const { return remote_id_; }
  // Received stream bytes not read yet (on the strand).
  uint64_t unread_bytes() const { return buffered_; }
  // See Connection::loss_deadline.
  uint64_t loss_deadline() const;
  // The negotiated ALPN; valid once established.
  const std::string& alpn() const { return alpn_; }
  const Strand& strand() const { return strand_; }
  const asio::any_io_executor& app_executor() const { return app_; }
  // Records a local close at once (so close_reason shows it immediately) and
  // does the rest in a task of its own, outside the caller's call.
  void close_from_handle(uint64_t code, std::string reason);

  // --- Called from the handles and the endpoint, on the endpoint's thread. ---
  // Completes when a dial's handshake completes (the server proved the
  // dialled id; the confirmation comes later), or fails with why not.
  void wait_established(Waiter<Status> waiter);
  // Completes with the close reason once the connection has ended.
  void wait_closed(Waiter<CloseReason> waiter);
  void open_bi(Waiter<StreamResult> waiter);
  void accept_bi(Waiter<StreamResult> waiter);
  // The oldest stream the peer opened that nobody accepted yet; null when
  // there is none, or the connection is not usable.
  std::shared_ptr<StreamState> try_accept_bi();
  void write(const std::shared_ptr<StreamState>& s, std::span<const uint8_t> data, Waiter<Status> waiter);
  void finish(const std::shared_ptr<StreamState>& s, Waiter<Status> waiter);
  void read(const std::shared_ptr<StreamState>& s, std::span<uint8_t> out, Waiter<Result<size_t>> waiter);
  // Completes when the send buffer is below its limit, or fails as a write
  // would.
  void wait_for_room(const std::shared_ptr<StreamState>& s, Waiter<Status> waiter);
  // Completes with how many bytes wait in the receive buffer once there are
  // any; 0 at the end; fails as a read would.
  void wait_readable(const std::shared_ptr<StreamState>& s, Waiter<Result<size_t>> waiter);
  // A handle took `n` bytes from the receive buffer: their credit goes back.
  void read_from_handle(StreamState& s, size_t n);
  // A handle appended data to the send buffer: queue the stream for sending.
  void written_by_handle(const std::shared_ptr<StreamState>& s);
  // The send half was released unfinished: RESET_STREAM.
  void reset_send(const std::shared_ptr<StreamState>& s, uint64_t code);
  // The receive half was released before its end: STOP_SENDING.
  void stop_receive(const std::shared_ptr<StreamState>& s, uint64_t code);
  // Application close: CONNECTION_CLOSE with `code` and `reason`.
  void close(uint64_t code, const std::string& reason);
  // The last public handle went away.
  void on_handle_released();
  // The endpoint is shutting down: end now, whatever the state.
  void end_with_endpoint() { finish_now(CloseReason{CloseReason::Kind::closed_locally, 0, "endpoint closed"}); }
  bool usable() const { return state_ == State::handshaking || state_ == State::established; }
  // An incoming connection whose handshake has not completed yet.
  bool accepting() const { return server_ && state_ == State::handshaking; }
  // Where this connection's packets go.
  PeerPath& path() { return path_; }
  // Follows `route` (when there is one) and is told when it moves. A dialled
  // connection follows its route from the start; path discovery points an
  // accepted one at its peer's route once the peer is known.
  void follow(std::shared_ptr<PeerRoute> route);
  // Sends the server's first flight to `to` alone.
  void resend_handshake_flight(const SocketAddr& to);

  // --- Called by the ngtcp2 trampolines. ---
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int on_acked_stream_data(int64_t id, uint64_t offset, uint64_t len);
  int on_stream_open(int64_t id);
  int on_stream_close(uint32_t flags, int64_t id, uint64_t code);
  int on_stream_reset(int64_t id, uint64_t code);
  int on_extend_max_local_streams_bidi();
  int on_extend_max_stream_data(int64_t id);
  int on_get_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  int on_stateless_reset();
  int on_dcid_status(int type, const uint8_t* token);
  ngtcp2_conn* conn() const { return conn_; }

 private:
  enum class State { handshaking, established, closing, draining, finished };

  ConnectionCore(ConnectionOwner& owner, PeerPath path, bool server);
  // The owner's; only while not finished.
  const ConnectionContext& context() const { return owner_->context(); }
  PathLayer& paths() const { return *owner_->context().paths; }
  Status init_tls(const std::string& client_alpn, const std::vector<std::string>& server_alpns);
  static const ngtcp2_callbacks& callbacks(bool server);
  void settings_and_params(ngtcp2_settings& settings, ngtcp2_transport_params& params, uint64_t now) const;
  void route(const ngtcp2_cid& cid);

  // Sends what ngtcp2 has to send, in GSO bursts, then re-arms the timer.
  // `after_expiry`: the pass that follows handling an expiry at its end.
  void flush(bool after_expiry = false);
  // Hands one burst to the path layer; false when the socket was full.
  bool send_burst(const uint8_t* data, size_t len, size_t segment);
  void schedule_flush();
  // The same from a handle's call: the flush waits one more turn of the
  // loop, so that what the callers already woken write or read joins it.
  void schedule_flush_behind_callers();
  void update_timer();
  // Loss probes sent since the peer last acknowledged anything.
  size_t probes_sent() const;
  void on_timer();
  // After a library call: act on what the callbacks recorded.
  void after_callbacks();

  // Turns a failed ngtcp2 call into the right ending.
  void fail(int liberr);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, CloseReason reason);
  void enter_draining(CloseReason reason);
  // Ends everything now: waiters fail, routes go, ngtcp2 state is freed.
  void finish_now(CloseReason reason);
  // Records `reason` (first one wins) and fails every waiter with it.
  void set_closed(CloseReason reason);
  CloseReason peer_close_reason();

  std::shared_ptr<StreamState> stream(int64_t id) const;
  std::shared_ptr<StreamState> add_stream(int64_t id);
  void enqueue_send(const std::shared_ptr<StreamState>& s);
  // Moves waiting write data into the send buffer as room allows.
  void fill_send_buffer(StreamState& s);
  // The peer's STOP_SENDING made ngtcp2 reset our direction: fail writes.
  void on_stopped_by_peer(StreamState& s, std::optional<uint64_t> code);
  // ngtcp2 0.12 has no callback for a received STOP_SENDING; a writer
  // waiting for buffer room would wait forever, so such streams are probed
  // after every burst of received packets.
  void probe_stopped_streams();
  // Serves a parked read from the receive buffer.
  void serve_read(StreamState& s);
  void park_read(const std::shared_ptr<StreamState>& s, std::span<uint8_t> out, Waiter<Result<size_t>> waiter);
  // Parks `waiter` as the stream's write, with `data` left to take.
  void park_write(const std::shared_ptr<StreamState>& s, std::span<const uint8_t> data, bool want_room,
                  Waiter<Status> waiter);
  // Gives `n` consumed (or discarded) bytes of flow-control credit back.
  void credit(StreamState& s, size_t n, bool stream_too);
  // `n` bytes of stream data arrived (for any stream, even one that is gone):
  // connection credit goes back at once while the receive buffers of all
  // streams together hold at most MAX_BUFFERED bytes, so streams whose
  // readers stall hold back their own stream windows and not the others'
  // share of the connection's. Beyond that bound it waits for reads.
  void received(size_t n);
  // `n` bytes left the receive buffers: connection credit owed for them
  // goes back.
  void unbuffered(size_t n);
  void open_waiting_streams();

  // Null once finished; see Ownership above.
  ConnectionOwner* owner_;
  Strand strand_;
  asio::any_io_executor app_;
  std::shared_ptr<spdlog::logger> log_;
  const bool server_;
  PeerPath path_;

  // Member order: the TLS session refers to link_, ngtcp2 to the session.
  SessionLink link_;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  std::string label_;  // for log lines: our first connection id, short

  State state_ = State::handshaking;
  EndpointId remote_id_;
  std::string alpn_;
  // Why the connection ended; public handles share it.
  const std::shared_ptr<Ending> ending_ = std::make_shared<Ending>();

  // The endpoint's clock: every time stamp given to ngtcp2 and the timer
  // that follows its expiry are on it.
  Clock clock_;
  ClockTimer timer_;
  bool timer_armed_ = false;
  // Bytes in the receive buffers of this connection's streams, and bytes
  // received whose connection credit waits for reads (see received()).
  uint64_t buffered_ = 0;
  uint64_t owed_credit_ = 0;
  uint64_t timer_deadline_ = 0;
  uint64_t close_deadline_ = 0;
  std::vector<uint8_t> close_packet_;
  uint64_t packets_while_closing_ = 0;

  std::unique_ptr<uint8_t[]> tx_buf_;
  size_t tx_buf_size_ = 0;
  // Bursts the socket could not take yet, in order.
  struct PendingBurst {
    std::vector<uint8_t> data;
    size_t segment = 0;
  };
  std::deque<PendingBurst> tx_pending_;
  // The last loss probe sent. While the peer has acknowledged nothing since
  // (ngtcp2 still counts probes), it goes again at once when the path moves:
  // the peer's acknowledgement then restarts recovery on the new path now,
  // not at the next probe, which waits twice as long for every one lost.
  std::vector<uint8_t> last_probe_;
  // A server's first flight, for a way to the peer that shows up later (its
  // relay): it may be the only way that reaches the peer. Later resends go
  // every way the peer came by themselves. Dropped when the handshake
  // completes.
  std::vector<PendingBurst> handshake_flight_;
  size_t handshake_flight_bytes_ = 0;
  bool handshake_flight_kept_ = false;
  bool probing_ = false;  // the flush after a probe timeout is running
  bool flush_scheduled_ = false;

  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  // Streams whose parked read got data in this burst; served at its end, so
  // a reader wakes once per burst rather than once per packet.
  std::vector<std::shared_ptr<StreamState>> readable_;
  WaiterList<StreamResult> accept_waiters_;
  WaiterList<StreamResult> open_waiters_;
  Waiter<Status> established_waiter_;
  WaiterList<CloseReason> closed_waiters_;
  std::vector<CidKey> routes_;
  std::vector<PathLayer::ResetToken> reset_tokens_;

  // Recorded by callbacks, acted on afterwards.
  bool handshake_done_event_ = false;
  // A server owes the client its handshake confirmation until the first
  // packet after completion goes out; a close must not overtake it.
  bool confirmation_owed_ = false;
  // A dialled connection whose handshake completed: the dial succeeded even
  // when a close came before its waiter did.
  bool dialled_ = false;
  bool streams_extended_event_ = false;
  bool stateless_reset_ = false;
};

}  // namespace quorvels::overlay
