#include "cli/supervision.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace quorvels {

namespace {

using namespace asio::experimental::awaitable_operators;

std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string host_ready_json(const EndpointId& id, const std::string& pairing, const std::string& state_path,
                            const SocketAddr& target) {
  nlohmann::ordered_json j;
  j["endpointId"] = id.to_text();
  j["event"] = "ready";
  j["pairing"] = pairing;
  j["role"] = "host";
  j["state"] = display_lossy(state_path);
  j["target"] = target.to_string();
  return compact(j);
}

std::string client_ready_json(const EndpointId& id, const EndpointId& remote, const std::string& state_path,
                              const std::string& url) {
  nlohmann::ordered_json j;
  j["endpointId"] = id.to_text();
  j["event"] = "ready";
  j["remoteEndpointId"] = remote.to_text();
  j["role"] = "client";
  j["state"] = display_lossy(state_path);
  j["url"] = url;
  return compact(j);
}

std::string host_ready_text(const std::string& pairing, const SocketAddr& target) {
  return "Remote machine ready\nApp Server: http://" + target.to_string() + "\nPairing code (single use): " +
         pairing + "\n";
}

std::string client_ready_text(const std::string& url) { return "Connected to remote machine\nOpen: " + url + "\n"; }

namespace {

// Reads standard input to its end, discarding what it reads.
Status drain_stdin() {
  char scratch[8192];
  while (true) {
    size_t n = std::fread(scratch, 1, sizeof scratch, stdin);
    if (n > 0) continue;
    if (std::feof(stdin)) return {};
    if (std::ferror(stdin)) {
      if (errno == EINTR) {
        std::clearerr(stdin);
        continue;
      }
      return Error::from_errno(errno);
    }
  }
}

}  // namespace

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Status)>;

// Waits for the interrupt or, when `done` is set, the watcher's end.
awaitable<Status> wait_for_shutdown(std::shared_ptr<asio::signal_set> interrupt, std::shared_ptr<DoneChannel> done) {
  if (!done) {
    auto [wait_ec, signo] = co_await interrupt->async_wait(as_value);
    (void)signo;
    if (wait_ec) co_return Error::from_error_code(wait_ec);
    co_return Status{};
  }
  auto first = co_await (interrupt->async_wait(as_value) || done->async_receive(as_value));
  if (first.index() == 0) {
    auto [wait_ec, signo] = std::get<0>(first);
    (void)signo;
    if (wait_ec) co_return Error::from_error_code(wait_ec);
    co_return Status{};
  }
  auto [recv_ec, result] = std::get<1>(std::move(first));
  if (recv_ec) co_return Error::from_error_code(recv_ec);
  co_return std::move(result);
}

awaitable<Status> failed(Error e) { co_return e; }

}  // namespace

awaitable<Status> shutdown_signal(bool parent_stdio) {
  // The handler is installed and the watcher started here, synchronously,
  // so that an interrupt that follows the ready output at once is already
  // caught; the returned operation only waits.
  std::shared_ptr<asio::signal_set> interrupt;
  try {
    // The first signal set opens the descriptors through which Asio hears
    // signals, which fails when the process has none left.
    interrupt = std::make_shared<asio::signal_set>(runtime().io());
  } catch (const boost::system::system_error& e) {
    return failed(Error::from_error_code(e.code()));
  }
  boost::system::error_code ec;
  interrupt->add(SIGINT, ec);
  if (ec) return failed(Error::from_error_code(ec));
  std::shared_ptr<DoneChannel> done;
  if (parent_stdio) {
    // The watcher blocks on a thread of the blocking pool and hands its
    // result over through a channel, which keeps it even when nobody waits
    // yet. It may outlive the wait (an interrupt came first).
    done = std::make_shared<DoneChannel>(runtime().io(), 1);
    asio::post(runtime().blocking(), [done] { done->try_send(boost::system::error_code{}, drain_stdin()); });
  }
  return wait_for_shutdown(std::move(interrupt), std::move(done));
}

namespace {

// How long a failed shutdown signal waits for the ready output's outcome.
constexpr auto READY_SETTLE = std::chrono::milliseconds(500);

}  // namespace

awaitable<Status> serve_until_stopped(std::shared_ptr<StdoutText> ready, awaitable<Status> shutdown, Clock clock) {
  auto first = co_await (ready->failure() || std::move(shutdown));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  Status stop = std::get<1>(std::move(first));
  if (stop.ok()) co_return stop;
  ClockTimer settle(co_await asio::this_coro::executor, std::move(clock));
  settle.expires_after(READY_SETTLE);
  auto printed = co_await (ready->written() || settle.async_wait(as_value));
  if (printed.index() == 0 && !std::get<0>(printed).ok()) co_return std::get<0>(std::move(printed));
  co_return stop;
}

}  // namespace quorvels
