/*
 * Serves overlay connections by carrying their streams to the App Server. accept starts
 * serve_connection, which takes a connection permit, asks the access check whether the remote may
 * try, then spawns run_stream for each stream it accepts. There a StreamTask checks the handshake,
 * connects to the target, answers with a status byte and pumps bytes. Copies of a HostProtocol
 * share the access lock and both semaphores, so the limits hold across them.
 */
#include "host/host_protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>

#include "bridge/byte_pump.hpp"
#include "bridge/stream_handshake.hpp"
#include "overlay/endpoint.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"

namespace quorvels {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;


// The host side of one stream: handshake, App Server, byte pump.
class StreamTask {
 public:
  StreamTask(HostProtocol protocol, std::shared_ptr<overlay::Connection> conn, overlay::BiStream stream,
             EndpointId remote)
      : protocol_(std::move(protocol)), conn_(std::move(conn)), stream_(std::move(stream)), remote_(remote) {}

  awaitable<Status> forward() {
    // 1. Magic and invite, within the handshake limit.
    std::array<uint8_t, 8> magic{};
    std::array<uint8_t, 32> invite{};
    auto ex = co_await asio::this_coro::executor;
    ClockTimer deadline(ex, protocol_.clock);
    // One limit covers both reads: a peer that is slow with the magic has less time left for the
    // invite.
    deadline.expires_after(HANDSHAKE_TIMEOUT);
    auto read_both = [&]() -> awaitable<Status> {
      QR_CO_TRY_STATUS((co_await stream_.recv.read_exact(magic)).status());
      co_return (co_await stream_.recv.read_exact(invite)).status();
    };
    // Read errors arrive as a Status value, not an exception, so index 0 means only that reading
    // ended before the deadline; its outcome still has to be checked.
    auto first = co_await (read_both() || deadline.async_wait(as_value));
    if (first.index() == 1) {
      conn_->close(CLOSE_CODE, "handshake timed out");
      co_return Error("remote handshake timed out");
    }
    if (Status read = std::get<0>(std::move(first)); !read.ok()) {
      conn_->close(CLOSE_CODE, "invalid handshake");
      co_return std::move(read).error().context("remote handshake is incomplete");
    }

    // 2. The magic, then the access decision (the lock is held for one call).
    bool authorised = false;
    // A wrong magic skips authorize, leaving the access state untouched, and gets the same
    // rejected status as a refused invite.
    if (std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) == HANDSHAKE_MAGIC) {
      auto guard = co_await protocol_.access->lock();
      QR_CO_TRY(authorised, guard->authorize(remote_, invite));
    }
    if (!authorised) {
      QR_CO_TRY_STATUS(co_await write_status(STATUS_REJECTED));
      QR_CO_TRY_STATUS(co_await stream_.send.finish());
      conn_->close(CLOSE_CODE, "endpoint is not paired");
      co_return Error("remote endpoint is not paired");
    }

    // 3. The App Server, within its connect limit.
    tcp::socket app(ex);
    ClockTimer connect_deadline(ex, protocol_.clock);
    connect_deadline.expires_after(APP_SERVER_CONNECT_TIMEOUT);
    auto connected = co_await (app.async_connect(protocol_.target.tcp(), as_value) ||
                               connect_deadline.async_wait(as_value));
    if (connected.index() == 1) {
      // An App Server that cannot be reached ends this stream alone; unlike a rejection, it does
      // not close the connection.
      QR_CO_TRY_STATUS(co_await write_status(STATUS_UNAVAILABLE));
      QR_CO_TRY_STATUS(co_await stream_.send.finish());
      co_return Error("App Server connection timed out");
    }
    if (auto [ec] = std::get<0>(connected); ec) {
      QR_CO_TRY_STATUS(co_await write_status(STATUS_UNAVAILABLE));
      QR_CO_TRY_STATUS(co_await stream_.send.finish());
      co_return Error::from_error_code(ec).context("App Server is unavailable");
    }
    boost::system::error_code ec;
    app.set_option(tcp::no_delay(true), ec);
    if (ec) co_return Error::from_error_code(ec);
    // Ready goes out only once the App Server is connected: the client forwards raw bytes after
    // reading it, so no later status could be told from data.
    QR_CO_TRY_STATUS(co_await write_status(STATUS_READY));

    // 4. Raw bytes both ways until both directions are done.
    co_return co_await pump_both_ways(app, stream_.recv, stream_.send);
  }

 private:
  awaitable<Status> write_status(uint8_t status) {
    std::array<uint8_t, 1> byte{status};
    co_return co_await stream_.send.write_all(byte);
  }

  HostProtocol protocol_;
  std::shared_ptr<overlay::Connection> conn_;
  overlay::BiStream stream_;
  EndpointId remote_;
};

awaitable<void> run_stream(HostProtocol protocol, std::shared_ptr<overlay::Connection> conn,
                           overlay::BiStream stream, EndpointId remote, Permit permit) {
  Status result;
  {
    // The inner block destroys the task, with its stream and its reference to the connection,
    // before the permit lets another stream in.
    StreamTask task(std::move(protocol), std::move(conn), std::move(stream), remote);
    result = co_await task.forward();
  }
  if (!result.ok()) {
    logger(LOG_TARGET)->warn("remote stream closed remote={} error={}", remote.to_text(), result.error().message());
  }
  permit.release();
}

}  // namespace

namespace {

// What accept runs. The protocol is a copy in the coroutine's own frame: the
// handler that started it may be destroyed (the endpoint shutting its router
// down) while connections are still being served.
awaitable<void> serve_connection(HostProtocol self, std::shared_ptr<overlay::Connection> conn) {
  const EndpointId remote = conn->remote_id();
  // Kept in this frame until the accept loop ends. With 16 connections being served, the next is
  // refused at once instead of queueing.
  Permit connection_permit = self.connections->try_acquire();
  if (!connection_permit) {
    conn->close(CLOSE_CODE, "too many connections");
    co_return;
  }
  bool may_try = false;
  {
    auto guard = co_await self.access->lock();
    // An early refusal before any stream is taken. The invite is not known yet, so authorize still
    // decides on each stream.
    may_try = guard->can_attempt(remote);
  }
  if (!may_try) {
    conn->close(CLOSE_CODE, "endpoint is not paired");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    // Taken before accepting, so a stream beyond the limit stays unaccepted. A connection waiting
    // for its next stream already holds a permit: 16 idle connections hold 16 of the 128.
    Permit stream_permit = co_await self.streams->acquire();
    auto next = co_await conn->accept_bi();
    if (!next.ok()) break;
    spawn_on_own_strand(ex, run_stream(self, conn, std::move(next).value(), remote, std::move(stream_permit)),
                        "host stream");
  }
}

}  // namespace

// A plain function, not a coroutine: *this is copied into serve_connection's frame during the
// call, so the returned task never reads this object.
awaitable<void> HostProtocol::accept(std::shared_ptr<overlay::Connection> conn) const {
  return serve_connection(*this, std::move(conn));
}

HostProtocol make_host_protocol(asio::any_io_executor ex, SharedAccess access, SocketAddr target, Clock clock) {
  return HostProtocol{std::move(access), target, std::make_shared<Semaphore>(ex, MAX_CONNECTIONS),
                      std::make_shared<Semaphore>(ex, MAX_STREAMS), std::move(clock)};
}

}  // namespace quorvels
