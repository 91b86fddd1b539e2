#include "client/forwarder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include "bridge/byte_pump.hpp"
#include "bridge/stream_handshake.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "platform/timer_clock.hpp"

namespace quorvels {

namespace {
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
}  // namespace

namespace {

// True when the stream's connection ended without a word from the host (a
// time-out or a stateless reset), rather than being closed by it.
bool connection_lost(const overlay::BiStream& stream) {
  const auto& conn = stream.recv.connection();
  auto why = conn ? conn->close_reason() : std::nullopt;
  return why && (why->kind == overlay::CloseReason::Kind::timed_out || why->kind == overlay::CloseReason::Kind::reset);
}

// The stream handshake on a fresh stream. `lost` is set when the stream
// failed because its connection was lost (see connection_lost).
awaitable<Result<overlay::BiStream>> handshake_on(overlay::BiStream stream, const Pairing& pairing, const Clock& clock,
                                                  bool& lost) {
  auto magic = std::span(reinterpret_cast<const uint8_t*>(HANDSHAKE_MAGIC.data()), HANDSHAKE_MAGIC.size());
  Status sent = co_await stream.send.write_all(magic);
  if (sent.ok()) sent = co_await stream.send.write_all(pairing.invite);
  if (!sent.ok()) {
    lost = connection_lost(stream);
    co_return std::move(sent).error();
  }

  std::array<uint8_t, 1> status{};
  ClockTimer deadline(co_await asio::this_coro::executor, clock);
  deadline.expires_after(STATUS_TIMEOUT);
  auto answer = co_await (stream.recv.read_exact(status) || deadline.async_wait(as_value));
  if (answer.index() == 1) {
    // Every handshake byte was written: the stream ends with a finish, not a
    // reset, so that a host that gets to it later still reads a complete
    // handshake, answers, and ends this stream alone.
    Status finished = co_await stream.send.finish();
    (void)finished;  // a stream that cannot be finished was reset already
    stream.recv.stop(STREAM_ABORT_CODE);
    co_return Error("remote machine did not answer the handshake");
  }
  Status read = std::get<0>(answer).status();
  if (!read.ok()) {
    lost = connection_lost(stream);
    co_return std::move(read).error();
  }
  switch (status[0]) {
    case STATUS_READY:
      co_return stream;
    case STATUS_UNAVAILABLE:
      co_return Error("the remote App Server is unavailable");
    default:
      co_return Error("remote machine rejected this client");
  }
}

}  // namespace

awaitable<Result<overlay::BiStream>> open_authenticated(HostConnection& host, const Pairing& pairing) {
  for (int attempt = 1;; ++attempt) {
    QR_CO_TRY(overlay::BiStream stream, co_await host.open_bi());
    bool lost = false;
    auto done = co_await handshake_on(std::move(stream), pairing, host.clock(), lost);
    // A connection that ended under a fresh stream (its idle time-out struck
    // just as the network came back, say) gave no answer. Nothing has been
    // forwarded yet, so one more try on a new connection is safe.
    if (done.ok() || !lost || attempt == 2) co_return done;
    logger(LOG_TARGET)->debug("stream lost before the handshake was answered, trying a new connection error={}",
                              done.error().message());
  }
}

awaitable<Status> forward_local(tcp::socket local, std::shared_ptr<HostConnection> host, Pairing pairing) {
  boost::system::error_code ec;
  local.set_option(tcp::no_delay(true), ec);
  if (ec) co_return Error::from_error_code(ec);
  QR_CO_TRY(overlay::BiStream stream, co_await open_authenticated(*host, pairing));
  co_return co_await pump_both_ways(local, stream.recv, stream.send);
}

namespace {

awaitable<void> forwarding_task(tcp::socket local, std::string peer, std::shared_ptr<HostConnection> host,
                                Pairing pairing) {
  Status result = co_await forward_local(std::move(local), std::move(host), std::move(pairing));
  if (!result.ok()) logger(LOG_TARGET)->warn("local connection closed peer={} error={}", peer, result.error().message());
}

}  // namespace

namespace {

// Accept failures that say the process is short of a resource for a while
// (descriptors, buffers, memory) rather than that the listener is broken.
bool transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Pause after a transient accept failure: connections that end meanwhile
// give their descriptors back.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);

// The shutdown's outcome, kept apart from the wake-up that announces it: the
// result is stored before the wake-up is sent, and the loop looks at the
// result after every wait, so a wake-up consumed by a receive that lost its
// race to an accept cannot make the loop miss the shutdown.
struct StopState {
  std::mutex mu;
  std::optional<Status> result;

  void set(Status s) {
    std::lock_guard lock(mu);
    if (!result) result = std::move(s);
  }
  std::optional<Status> take() {
    std::lock_guard lock(mu);
    return std::exchange(result, std::nullopt);
  }
};

}  // namespace

awaitable<Status> accept_loop(tcp::acceptor& listener, std::shared_ptr<HostConnection> host, const Pairing& pairing,
                              awaitable<Status> shutdown) {
  auto ex = co_await asio::this_coro::executor;
  auto log = logger(LOG_TARGET);
  // The shutdown signal runs as its own task for the whole loop; it stores
  // its result, then wakes the loop through a channel that holds one wake-up.
  using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto wake = std::make_shared<WakeChannel>(ex, 1);
  auto stop = std::make_shared<StopState>();
  asio::co_spawn(ex, std::move(shutdown), [stop, wake](std::exception_ptr e, Status s) {
    stop->set(e ? Status(Error("shutdown signal failed")) : std::move(s));
    wake->try_send(boost::system::error_code{});
  });
  // The accept fills in the peer's address itself: no getpeername per connection.
  tcp::endpoint peer;
  while (true) {
    if (auto result = stop->take()) co_return std::move(*result);
    auto next = co_await (listener.async_accept(peer, as_value) || wake->async_receive(as_value));
    if (auto result = stop->take()) co_return std::move(*result);
    if (next.index() == 1) {
      auto [wake_ec] = std::get<1>(next);
      if (wake_ec) co_return Error::from_error_code(wake_ec);
      continue;
    }
    auto [ec, socket] = std::get<0>(std::move(next));
    if (ec && transient_accept_error(ec)) {
      // Running out of descriptors is not a reason to drop every connection:
      // wait a little (or for the shutdown) and accept again.
      log->warn("accept failed, retrying error={}", ec.message());
      asio::steady_timer pause(ex, ACCEPT_RETRY_PAUSE);
      auto paused = co_await (pause.async_wait(as_value) || wake->async_receive(as_value));
      (void)paused;
      continue;
    }
    if (ec) co_return Error::from_error_code(ec);
    std::string peer_text = SocketAddr::from(peer).to_string();
    spawn_on_own_strand(ex, forwarding_task(std::move(socket), std::move(peer_text), host, pairing), "forward");
  }
}

}  // namespace quorvels
