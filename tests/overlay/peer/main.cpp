// A peer in a process of its own, for tests that kill or restart it.
//
// Usage: overlay_test_peer KEY_BYTE PORT
// Starts an endpoint on 127.0.0.1:PORT (0: any) with the test key KEY_BYTE,
// echoes every stream of ALPN "quorvels/test/1", prints "ready PORT" on
// standard error (standard output carries the log) and runs until killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>

#include "overlay/endpoint.hpp"
#include "platform/spawn.hpp"

namespace asio = boost::asio;
using namespace quorvels;
using namespace quorvels::overlay;

namespace {

asio::awaitable<void> echo_stream(BiStream bi) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await bi.recv.read_some(buf);
    if (!n || *n == 0) break;
    auto st = co_await bi.send.write_all(std::span(buf).first(*n));
    if (!st) co_return;
  }
  (void)co_await bi.send.finish();
}

asio::awaitable<void> echo(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    auto ex = co_await asio::this_coro::executor;
    spawn_logged(ex, echo_stream(std::move(*s)), "echo stream");
  }
}

asio::awaitable<void> run(uint8_t key_byte, uint16_t port, std::shared_ptr<Endpoint>& keep) {
  std::array<uint8_t, 32> key{};
  key.fill(key_byte);
  key[0] = 0x42;
  EndpointOptions opts;
  opts.bind_addrs = {SocketAddr::v4_addr({127, 0, 0, 1}, port)};
  auto ex = co_await asio::this_coro::executor;
  auto ep = co_await start_endpoint(ex, key, opts);
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().message().c_str());
    std::exit(1);
  }
  keep = *ep;
  keep->serve("quorvels/test/1", echo);
  std::fprintf(stderr, "ready %u\n", keep->bound_addrs().front().port);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: overlay_test_peer KEY_BYTE PORT\n");
    return 2;
  }
  install_logging();
  asio::io_context io;
  std::shared_ptr<Endpoint> endpoint;
  spawn_logged(io.get_executor(), run(static_cast<uint8_t>(std::atoi(argv[1])), static_cast<uint16_t>(std::atoi(argv[2])), endpoint),
               "test peer");
  auto guard = asio::make_work_guard(io);
  io.run();
}
