// Fuzz target: the relay server's front door, the first thing any TCP client
// of a relay talks to. The input is everything a client sends (HTTP requests,
// an upgrade, a login frame), written into a real loopback TCP connection
// whose other end front_door() serves; then the client hangs up. Any input
// must end in an error, the end of HTTP, or (never, since no input can sign
// the fresh challenge) an admitted client. The Host names in the login are
// checked with parse_authority as the relay does.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "relay/front_door.hpp"
#include "relay/link.hpp"
#include "relay/names.hpp"

using namespace quorvels;
using namespace quorvels::relay;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Server {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  RelayCore core;
  RelayNames names = [this] {
    auto n = RelayNames::make(SocketAddr::from(acceptor.local_endpoint()), nullptr, {"relay.example.net:443"});
    if (!n.ok()) std::abort();
    return std::move(n).value();
  }();
};

Server& server() {
  static Server* s = new Server;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = server();
  // Host header values reach parse_authority; any text must be safe there.
  (void)parse_authority(std::string_view(reinterpret_cast<const char*>(data), size));

  tcp::socket client(s.io);
  client.connect(s.acceptor.local_endpoint());
  tcp::socket accepted = s.acceptor.accept();
  asio::write(client, asio::buffer(data, size));
  client.shutdown(tcp::socket::shutdown_send);

  relaylink::LinkStream stream(std::move(accepted));
  bool done = false;
  asio::co_spawn(
      s.io,
      [&]() -> awaitable<void> {
        auto result = co_await front_door(stream, s.core, s.names);
        if (result.ok() && result->has_value()) std::abort();  // admitted without a valid signature
        stream.close();
        done = true;
      },
      asio::detached);
  // The client reads every answer, so the server never waits to write.
  asio::co_spawn(
      s.io,
      [&]() -> awaitable<void> {
        char sink[4096];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
        }
      },
      asio::detached);
  s.io.restart();
  s.io.run();
  if (!done) std::abort();
  return 0;
}
