#include "overlay/dial/relay_dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace quorvels::overlay {

namespace asio = boost::asio;
using boost::system::error_code;

awaitable<Result<tcp::socket>> dial_direct(const RelayTarget& target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, std::to_string(target.port), as_value);
  if (rec) co_return io_error(rec, fmt::format("cannot resolve relay host {}", target.host));
  tcp::socket socket(ex);
  auto [ec, ep] = co_await asio::async_connect(socket, endpoints, as_value);
  if (ec) co_return io_error(ec, fmt::format("cannot connect to relay {}:{}", target.host, target.port));
  co_return std::move(socket);
}

Result<std::shared_ptr<ssl::context>> make_system_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return io_error(ec, "cannot load the system's trusted certificates");
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return io_error(ec, "cannot require certificate verification");
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

namespace {

// Loads the system store on a thread of its own, which ends once the store
// is loaded (taking OpenSSL's per-thread state with it), and waits for it
// without holding up the caller's executor.
//
// The thread belongs to this call: it is joined before the call returns
// and, when the call is dropped while it waits (the runtime torn down under
// a command that failed at start, say), as its frame goes, so it can never
// still be inside OpenSSL once main has returned and the exit handlers tear
// OpenSSL and the loggers down. Hence the wait is an operation of the
// caller's own reactor, which drops it with the io_context: a coroutine that
// awaited work handed to another executor (co_spawn on a thread pool) would
// belong to that executor's handler while it waits, and nothing would end
// it, or join the thread, when the io_context goes. The thread touches
// nothing of the caller's io_context, which may be going away meanwhile: it
// stores its result and writes an eventfd, whose readiness the caller waits
// for.
awaitable<Result<std::shared_ptr<ssl::context>>> load_on_own_thread() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) co_return make_system_tls_context();
  asio::posix::stream_descriptor loaded_event(co_await asio::this_coro::executor, fd);
  std::optional<Result<std::shared_ptr<ssl::context>>> made;
  // Declared after what it uses: a frame that goes while the thread runs
  // joins it first.
  std::jthread loader;
  bool started = false;
  try {
    loader = std::jthread([&made, fd] {
      try {
        made.emplace(make_system_tls_context());
      } catch (const std::exception& e) {
        made.emplace(Error(fmt::format("cannot create a TLS context: {}", e.what())));
      }
      const uint64_t one = 1;
      // Cannot fail: the counter is far from its limit.
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
    started = true;
  } catch (const std::system_error&) {
    // No thread to be had: load here instead.
  }
  if (!started) co_return make_system_tls_context();
  // Cancelled (a caller's time limit), the wait ends early and the join
  // below waits for the rest of the load.
  co_await loaded_event.async_wait(asio::posix::descriptor_base::wait_read, as_value);
  loader.join();
  co_return std::move(*made);
}

}  // namespace

awaitable<Result<std::shared_ptr<ssl::context>>> system_tls_context() {
  static std::mutex mu;
  static std::shared_ptr<ssl::context> loaded;
  {
    std::lock_guard lock(mu);
    if (loaded) co_return loaded;
  }
  Result<std::shared_ptr<ssl::context>> made = co_await load_on_own_thread();
  if (!made.ok()) co_return made;
  std::lock_guard lock(mu);
  // Two first users may both have loaded one: keep the first.
  if (!loaded) loaded = std::move(made).value();
  co_return loaded;
}

awaitable<Result<std::unique_ptr<relaylink::LinkStream>>> open_relay_stream(const RelayTarget& target, const RelayDialer& dial,
                                                                 std::shared_ptr<ssl::context> tls_context) {
  RelayDialer dialer = dial ? dial : RelayDialer(dial_direct);
  QR_CO_TRY(tcp::socket socket, co_await dialer(target));
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!target.tls) co_return std::make_unique<relaylink::LinkStream>(std::move(socket));

  if (!tls_context) {
    QR_CO_TRY(tls_context, co_await system_tls_context());
  }
  auto stream = std::make_unique<relaylink::LinkStream>(std::move(socket), *tls_context);
  auto& tls = *stream->tls();
  error_code addr_ec;
  asio::ip::make_address(target.host, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
    co_return Error("cannot set the TLS server name");
  }
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(target.host));
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, as_value);
  if (ec) co_return io_error(ec, "TLS handshake with the relay failed");
  co_return stream;
}

}  // namespace quorvels::overlay
