#include "bridge/byte_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <array>
#include <mutex>
#include <unordered_set>

#include "bridge/stream_handshake.hpp"
#include "platform/spawn.hpp"
#include "overlay/endpoint.hpp"

namespace quorvels {

namespace {

using asio::ip::tcp;

// How much one TCP read moves at most. A quiet connection reads a little at
// a time into a small buffer of its own, which is all it holds while it
// waits, and copies what it got into the stream. One that fills that buffer
// turns to bulk: it reads up to 256 KiB at a time straight into the stream's
// send buffer (fewer wake-ups, and the overlay packs full packets), without
// waiting, and turns quiet again once its socket runs dry.
constexpr size_t SMALL_IO = 4096;
constexpr size_t LARGE_IO = 256 * 1024;

// Both directions report their end as a value: cancellation, resets and
// transport errors come back as a failed Status, never as an exception.
//
// Both run on one strand with the group that cancels them, so a cancellation
// is either seen by the operation in progress or recorded before the next
// one starts; each direction looks at that record before every operation.
awaitable<Status> overlay_to_tcp(overlay::RecvStream& from, tcp::socket& to) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancel = co_await asio::this_coro::cancellation_state;
  try {
    overlay::ByteQueue::Taken taken;
    std::array<asio::const_buffer, overlay::ByteQueue::Taken::MAX_PIECES> out;
    while (true) {
      if (cancel.cancelled() != asio::cancellation_type::none) co_return Error("operation cancelled");
      auto got = co_await from.take_some(LARGE_IO, taken);
      if (!got.ok()) co_return std::move(got).error();
      if (got.value() == 0) break;
      if (cancel.cancelled() != asio::cancellation_type::none) co_return Error("operation cancelled");
      size_t count = 0;
      for (auto piece : taken.pieces()) out[count++] = asio::buffer(piece.data(), piece.size());
      auto [ec, written] =
          co_await asio::async_write(to, std::span<const asio::const_buffer>(out.data(), count), as_value);
      taken.clear();
      if (ec) co_return Error::from_error_code(ec);
    }
    boost::system::error_code ec;
    to.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return Error::from_error_code(ec);
    co_return Status{};
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

awaitable<Status> tcp_to_overlay(tcp::socket& from, overlay::SendStream& to) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancel = co_await asio::this_coro::cancellation_state;
  auto ex = co_await asio::this_coro::executor;
  try {
    std::array<uint8_t, SMALL_IO> small;
    std::array<std::span<uint8_t>, overlay::ByteQueue::Taken::MAX_PIECES> space;
    std::array<asio::mutable_buffer, overlay::ByteQueue::Taken::MAX_PIECES> in;
    bool bulk = false;
    while (true) {
      if (cancel.cancelled() != asio::cancellation_type::none) co_return Error("operation cancelled");
      if (!bulk) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(small), as_value);
        if (ec == asio::error::eof) break;
        if (ec) co_return Error::from_error_code(ec);
        if (cancel.cancelled() != asio::cancellation_type::none) co_return Error("operation cancelled");
        Status sent = co_await to.write_all(std::span<const uint8_t>(small.data(), n));
        if (!sent.ok()) co_return sent;
        if (n == small.size()) {
          // Bulk reads must never block the thread: without non-blocking
          // mode the connection stays quiet.
          boost::system::error_code failed;
          if (!from.non_blocking()) from.non_blocking(true, failed);
          bulk = !failed;
        }
        continue;
      }
      auto count = co_await to.prepare(LARGE_IO, space);
      if (!count.ok()) co_return std::move(count).error();
      for (size_t i = 0; i < *count; ++i) in[i] = asio::buffer(space[i].data(), space[i].size());
      boost::system::error_code ec;
      size_t n = from.read_some(std::span<const asio::mutable_buffer>(in.data(), *count), ec);
      to.commit(ec ? 0 : n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        bulk = false;
        continue;
      }
      if (ec == asio::error::eof) break;
      if (ec) co_return Error::from_error_code(ec);
      if (n < SMALL_IO) bulk = false;
      // The rest of this thread's work runs between two large reads, as it
      // would after an asynchronous one.
      co_await asio::post(ex, asio::use_awaitable);
    }
    if (cancel.cancelled() != asio::cancellation_type::none) co_return Error("operation cancelled");
    co_return co_await to.finish();
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

// The first direction to fail cancels the other one.
struct CancelOnFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Status& s) const {
    return (e || !s.ok()) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

Status as_status(const std::exception_ptr& e, Status s) {
  if (!e) return s;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    return Error(failure.what());
  } catch (...) {
    return Error("relaying failed");
  }
}

// TCP sockets being pumped, by descriptor, so that a shutting-down process
// can make every one of them end with a reset rather than a clean close.
struct LiveSockets {
  std::mutex mu;
  std::unordered_set<int> fds;
  bool aborting = false;
};

LiveSockets& live_sockets() {
  static LiveSockets* live = new LiveSockets();  // never destroyed: sockets may close during exit
  return *live;
}

// Sets SO_LINGER to zero on a descriptor, so that its close sends a reset.
// Set behind Asio's back on purpose: a linger set through Asio is turned off
// again when the socket object is destroyed.
void reset_on_close(int fd) {
  ::linger no_wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
}

// Keeps a socket in the live set for the lifetime of the pump.
class LiveGuard {
 public:
  explicit LiveGuard(tcp::socket& socket) : fd_(socket.native_handle()) {
    auto& live = live_sockets();
    std::lock_guard lock(live.mu);
    if (live.aborting) reset_on_close(fd_);
    live.fds.insert(fd_);
  }
  ~LiveGuard() { release(); }
  // Leaves the set; the descriptor may be closed (and reused) afterwards.
  void release() {
    if (fd_ < 0) return;
    auto& live = live_sockets();
    std::lock_guard lock(live.mu);
    live.fds.erase(fd_);
    fd_ = -1;
  }
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;

 private:
  int fd_;
};

// Runs both directions; gives the failure of the one that failed first, or
// success. Must run on a strand (see overlay_to_tcp).
awaitable<Status> both_directions(tcp::socket& tcp, overlay::RecvStream& from_peer, overlay::SendStream& to_peer) {
  auto strand = co_await asio::this_coro::executor;
  auto [order, down_ex, down, up_ex, up] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, overlay_to_tcp(from_peer, tcp), asio::deferred),
          asio::co_spawn(strand, tcp_to_overlay(tcp, to_peer), asio::deferred))
          .async_wait(CancelOnFailure{}, asio::use_awaitable);
  Status down_end = as_status(down_ex, std::move(down));
  Status up_end = as_status(up_ex, std::move(up));
  // The other one, if it failed too, was only cancelled.
  for (size_t i : order) {
    Status& end = i == 0 ? down_end : up_end;
    if (!end.ok()) co_return std::move(end);
  }
  co_return Status{};
}

}  // namespace

awaitable<Status> pump_both_ways(tcp::socket& tcp, overlay::RecvStream& from_peer, overlay::SendStream& to_peer) {
  LiveGuard live(tcp);
  auto ex = co_await asio::this_coro::executor;
  auto strand = own_strand(ex);
  Status end;
  try {
    end = co_await asio::co_spawn(strand, both_directions(tcp, from_peer, to_peer), asio::use_awaitable);
  } catch (const std::exception& e) {
    end = Error(e.what());
  }
  if (!end.ok()) {
    // An abortive end on one side becomes an abortive end on the other: the
    // TCP connection closes with a reset, the stream's open directions are
    // reset and stopped. A direction that already finished stays finished.
    // The socket is closed here: only an explicit close keeps the linger.
    live.release();
    reset_on_close(tcp.native_handle());
    boost::system::error_code ignored;
    tcp.close(ignored);
    to_peer.reset(STREAM_ABORT_CODE);
    from_peer.stop(STREAM_ABORT_CODE);
  }
  co_return end;
}

void reset_pumped_connections() {
  auto& live = live_sockets();
  std::lock_guard lock(live.mu);
  live.aborting = true;
  for (int fd : live.fds) reset_on_close(fd);
}

}  // namespace quorvels
