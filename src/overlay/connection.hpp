// Public handles of the overlay: a connection and the two halves of its
// bidirectional streams.
//
// Every operation is called from a task on the endpoint's thread (see
// endpoint.hpp): one that finds data waiting or room to write completes
// inside the call, one that must wait completes on the caller's executor,
// never inside the overlay's own work. One task at a time should
// use a given stream half (a read and a write may run at once on the two
// halves). The endpoint owns the connection itself; a handle only points at
// it, so an ended connection is freed even while handles remain, and they
// then answer with why it ended. What handles decide:
//   - a stream half keeps its connection open;
//   - when the last handle of a connection (the Connection itself and every
//     stream half) is released, the connection is closed with code 0;
//   - a send half released before finish() resets its direction
//     (RESET_STREAM), a receive half released before the end stops the
//     peer's direction (STOP_SENDING).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/endpoint_id.hpp"
#include "overlay/quic/byte_queue.hpp"
#include "overlay/quic/close_reason.hpp"
#include "platform/error.hpp"

namespace quorvels::overlay {

namespace asio = boost::asio;

class ConnectionCore;
class Connection;
struct StreamState;

// Outcome of RecvStream::read_exact.
class ExactRead {
 public:
  // Every byte arrived.
  static ExactRead complete(size_t n) { return ExactRead(n, false, std::nullopt); }
  // The peer finished its direction after `got` bytes.
  static ExactRead finished_early(size_t got, size_t wanted);
  // Reading failed after `got` bytes (reset, connection lost, cancelled).
  static ExactRead failed(size_t got, Error error) { return ExactRead(got, false, std::move(error)); }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // True when the failure is an early finish of the peer's direction.
  bool is_finished_early() const { return finished_early_; }
  // Bytes placed at the start of the buffer.
  size_t received() const { return received_; }
  // The failure; only when !ok().
  const Error& error() const { return *error_; }
  // As a Status, for QR_CO_TRY_STATUS.
  Status status() const { return error_ ? Status(*error_) : Status(); }

 private:
  ExactRead(size_t n, bool early, std::optional<Error> e) : received_(n), finished_early_(early), error_(std::move(e)) {}
  size_t received_ = 0;
  bool finished_early_ = false;
  std::optional<Error> error_;
};

// The sending half of a stream.
class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& o) noexcept;
  ~SendStream();

  // Hands all of `data` to the transport; waits while the stream's send
  // buffer is full. Fails when the stream was stopped by the peer, reset or
  // the connection ended. `data` must stay valid until this completes.
  asio::awaitable<Status> write_all(std::span<const uint8_t> data);
  // Writing without a copy, for a caller that gets its bytes from elsewhere
  // (a socket): prepare() waits while the send buffer is full, then gives up
  // to `n` bytes of space at its end as at most out.size() pieces (returns
  // how many); commit() hands over the first `n` bytes written there. Only
  // the caller touches that space in between, and it stays valid whatever
  // happens to the stream meanwhile; a failure shows in the next call.
  asio::awaitable<Result<size_t>> prepare(size_t n, std::span<std::span<uint8_t>> out);
  void commit(size_t n);
  // Ends this direction: the peer reads everything written, then the end.
  asio::awaitable<Status> finish();
  // Abandons this direction at once with `code` (RESET_STREAM).
  void reset(uint64_t code = 0);
  // True when nothing written from now on can reach the peer: the peer
  // stopped reading (STOP_SENDING, also before the stream was accepted),
  // the direction was reset, or the connection ended. A finished direction
  // counts as open: what was written before the finish still goes.
  bool abandoned() const;
  // QUIC stream id; -1 for an empty handle.
  int64_t id() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class Connection;
  SendStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}
  void release();
  // Why this direction cannot send (once the connection's core is gone).
  Error send_failure() const;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
};

// The receiving half of a stream.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& o) noexcept;
  ~RecvStream();

  // Reads what is there, at least one byte unless `buf` is empty; 0 means
  // the peer finished its direction. Fails on reset or a lost connection.
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf);
  // Reading without a copy: takes what is there, at most `max` bytes, into
  // `out` (which keeps the bytes valid until it is cleared); waits for at
  // least one byte; 0 means the peer finished its direction.
  asio::awaitable<Result<size_t>> take_some(size_t max, ByteQueue::Taken& out);
  // Fills `buf` completely, telling an early finish from other failures.
  asio::awaitable<ExactRead> read_exact(std::span<uint8_t> buf);
  // The connection the stream belongs to (null for an empty handle).
  const std::shared_ptr<Connection>& connection() const { return conn_; }
  // Reads until the peer finishes, at most `limit` bytes (more is an error).
  asio::awaitable<Result<std::vector<uint8_t>>> read_to_end(size_t limit);
  // Tells the peer to stop sending (STOP_SENDING with `code`).
  void stop(uint64_t code = 0);
  int64_t id() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}
  void release();
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The peer's endpoint id, authenticated by the TLS handshake.
  const EndpointId& remote_id() const;
  // The application protocol both sides agreed on.
  const std::string& alpn() const;

  // Opens a bidirectional stream; waits while the peer allows no more.
  // The peer learns of the stream when data or the finish arrives.
  asio::awaitable<Result<BiStream>> open_bi();
  // The next stream the peer opened; fails once the connection has ended.
  asio::awaitable<Result<BiStream>> accept_bi();
  // A stream the peer opened that is already waiting, taken without a wait
  // (and without a turn of the executor); nothing when none waits or the
  // connection has ended. A server takes a burst of streams in one go this
  // way, where accept_bi alone would serve one stream per turn of the loop.
  std::optional<BiStream> try_accept_bi();
  // Closes the whole connection now: every stream ends, the peer receives
  // `code` and `reason`. close_reason() reports it at once.
  void close(uint64_t code, std::string_view reason);
  // Nothing while the connection is usable; otherwise why it ended. A local
  // query, no traffic.
  std::optional<CloseReason> close_reason() const;
  // Completes when the connection has ended, with why.
  asio::awaitable<CloseReason> closed();
  // Received stream bytes that the application has not read yet: what the
  // connection makes this process buffer. Zero once it ended.
  asio::awaitable<uint64_t> unread_bytes();
  // When the loss detection timer fires next (a loss probe, or packets
  // declared lost), in nanoseconds on the endpoint's clock; UINT64_MAX when
  // it is not armed, or the connection ended.
  asio::awaitable<uint64_t> loss_deadline();

  // A handle of `core`, whose peer and protocol are known (a dial's from
  // the start, an accepted connection's once its handshake finished).
  static std::shared_ptr<Connection> wrap(const std::shared_ptr<ConnectionCore>& core);

 private:
  explicit Connection(const std::shared_ptr<ConnectionCore>& core);
  BiStream make_stream(std::shared_ptr<StreamState> state);
  // The core while the endpoint holds it; null once it finished and went.
  std::shared_ptr<ConnectionCore> core() const { return core_.lock(); }
  // What an operation answers once the core is gone: why it ended (a core
  // records that before the endpoint lets go of it).
  Error ended() const;
  friend class SendStream;
  friend class RecvStream;
  std::weak_ptr<ConnectionCore> core_;
  std::shared_ptr<Ending> ending_;
  EndpointId remote_id_;
  std::string alpn_;
};

}  // namespace quorvels::overlay
