#include "host/host_protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include "bridge/byte_pump.hpp"
#include "bridge/stream_handshake.hpp"
#include "overlay/endpoint.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "platform/text.hpp"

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
    deadline.expires_after(HANDSHAKE_TIMEOUT);
    auto read_both = [&]() -> awaitable<Status> {
      QR_CO_TRY_STATUS((co_await stream_.recv.read_exact(magic)).status());
      co_return (co_await stream_.recv.read_exact(invite)).status();
    };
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

    // 3. The App Server, within its connect limit, unless the client gave
    // up on the stream meanwhile (it stops reading after its own time
    // limit for the answer): then nothing would read what the App Server
    // says.
    if (stream_.send.abandoned()) {
      logger(LOG_TARGET)->debug("remote stream abandoned before the App Server was reached remote={}",
                                remote_.to_text());
      co_return Status{};
    }
    tcp::socket app(ex);
    ClockTimer connect_deadline(ex, protocol_.clock);
    connect_deadline.expires_after(APP_SERVER_CONNECT_TIMEOUT);
    auto connected = co_await (app.async_connect(protocol_.target.tcp(), as_value) ||
                               connect_deadline.async_wait(as_value));
    if (connected.index() == 1) {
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
                           overlay::BiStream stream, EndpointId remote, Permit permit, Permit unpaired_permit) {
  Status result;
  {
    StreamTask task(std::move(protocol), std::move(conn), std::move(stream), remote);
    result = co_await task.forward();
  }
  if (!result.ok()) {
    logger(LOG_TARGET)->warn("remote stream closed remote={} error={}", remote.to_text(), result.error().message());
  }
  unpaired_permit.release();
  permit.release();
}

}  // namespace

class LiveConnections {
 public:
  // Records `conn` of `remote`, holding `permit`; closes the endpoint's
  // older connections and gives their permits back at once, so that the
  // newcomer finds them free.
  void replace(const EndpointId& remote, const std::shared_ptr<overlay::Connection>& conn,
               std::shared_ptr<Permit> permit) {
    std::vector<Entry> older;
    {
      std::lock_guard lock(mu_);
      std::erase_if(by_id_, [](const auto& e) { return e.second.conn.expired(); });
      auto [first, last] = by_id_.equal_range(remote);
      for (auto it = first; it != last; ++it) older.push_back(std::move(it->second));
      by_id_.erase(first, last);
      by_id_.emplace(remote, Entry{conn, std::move(permit)});
    }
    for (auto& e : older) {
      if (auto c = e.conn.lock()) c->close(CLOSE_CODE, "replaced by a newer connection");
      e.permit->release();
    }
  }

 private:
  struct Entry {
    std::weak_ptr<overlay::Connection> conn;
    std::shared_ptr<Permit> permit;
  };
  std::mutex mu_;
  std::multimap<EndpointId, Entry> by_id_;
};

namespace {

Result<std::size_t> limit_from_env(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const std::string text(v);
  std::size_t value = 0;
  bool ok = text.size() <= 6;
  for (char c : text) {
    if (c < '0' || c > '9') ok = false;
    if (ok) value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!ok || value < 1 || value > MAX_LIMIT) {
    return Error(fmt::format("{} must be a whole number from 1 to {}, not \"{}\"", name, MAX_LIMIT,
                             escaped(text, 40)));
  }
  return value;
}

}  // namespace

Result<HostLimits> host_limits_from_env() {
  HostLimits limits;
  QR_TRY(limits.connections, limit_from_env("QUORVELS_MAX_CONNECTIONS", MAX_CONNECTIONS));
  QR_TRY(limits.streams, limit_from_env("QUORVELS_MAX_STREAMS", MAX_STREAMS));
  return limits;
}

namespace {

bool is_paired(const HostAccess& access, const EndpointId& id) {
  const auto& peers = access.state().peers;
  return std::find(peers.begin(), peers.end(), id.to_text()) != peers.end();
}

// What accept runs. The protocol is a copy in the coroutine's own frame: the
// handler that started it may be destroyed (the endpoint shutting its router
// down) while connections are still being served.
awaitable<void> serve_connection(HostProtocol self, std::shared_ptr<overlay::Connection> conn) {
  const EndpointId remote = conn->remote_id();
  // Ids are proven by the handshake: only the endpoint itself replaces its
  // connections. Its older ones give their permits back first.
  auto connection_permit = std::make_shared<Permit>();
  self.live->replace(remote, conn, connection_permit);
  *connection_permit = self.connections->try_acquire();
  if (!*connection_permit) {
    conn->close(CLOSE_CODE, "too many connections");
    co_return;
  }
  bool may_try = false;
  bool paired = false;
  {
    auto guard = co_await self.access->lock();
    may_try = guard->can_attempt(remote);
    paired = is_paired(*guard, remote);
  }
  if (!may_try) {
    conn->close(CLOSE_CODE, "endpoint is not paired");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // A paired client's loop holds a permit while it waits for a stream, so
  // that its streams wait inside the overlay when all are taken. One that
  // is not paired (yet) waits for its stream holding nothing: a few idle
  // strangers must not take the permits that the next one, the client with
  // the invite, needs. It takes its small share once a stream came.
  Permit stream_permit;
  while (true) {
    if (paired && !stream_permit) stream_permit = co_await self.streams->acquire();
    // Streams that already wait are taken at once: a burst of them (a
    // client whose application opened many connections together) is
    // handed out in one turn, not one stream per turn of everything else
    // this thread runs, which would reach the App Server with the last
    // streams long after the first ones.
    std::optional<overlay::BiStream> next = conn->try_accept_bi();
    if (!next) {
      auto accepted = co_await conn->accept_bi();
      if (!accepted.ok()) break;
      next = std::move(accepted).value();
    }
    // A stream the client gave up on while it waited here (it stopped
    // reading after its time limit for an answer) is dropped unread.
    if (next->send.abandoned()) {
      logger(LOG_TARGET)->debug("remote stream abandoned before it was served remote={}", remote.to_text());
      continue;
    }
    Permit unpaired_permit;
    if (!stream_permit) {
      {
        auto guard = co_await self.access->lock();
        paired = is_paired(*guard, remote);
      }
      if (!paired) unpaired_permit = co_await self.unpaired_streams->acquire();
      stream_permit = co_await self.streams->acquire();
    }
    spawn_on_own_strand(ex,
                        run_stream(self, conn, std::move(next).value(), remote, std::move(stream_permit),
                                   std::move(unpaired_permit)),
                        "host stream");
  }
}

}  // namespace

// A plain function, not a coroutine: *this is copied into serve_connection's frame during the
// call, so the returned task never reads this object.
awaitable<void> HostProtocol::accept(std::shared_ptr<overlay::Connection> conn) const {
  return serve_connection(*this, std::move(conn));
}

HostProtocol make_host_protocol(asio::any_io_executor ex, SharedAccess access, SocketAddr target, Clock clock,
                                HostLimits limits) {
  return HostProtocol{std::move(access),
                      target,
                      std::make_shared<Semaphore>(ex, limits.connections),
                      std::make_shared<Semaphore>(ex, limits.streams),
                      std::make_shared<Semaphore>(ex, std::min(MAX_UNPAIRED_STREAMS, limits.streams)),
                      std::make_shared<LiveConnections>(),
                      std::move(clock)};
}

}  // namespace quorvels
