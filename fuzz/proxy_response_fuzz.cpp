// Fuzz target: the relay client's reading of an HTTP proxy's answer to
// CONNECT. A fake proxy on loopback reads the CONNECT request and answers
// with the input, then hangs up its sending side. The tunnel may open only
// for a complete "HTTP/1.x 2xx" head.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "overlay/dial/http_proxy_dialer.hpp"

using namespace quorvels;
using namespace quorvels::overlay;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Each input drives two coroutines on one io_context: one dials through the fake proxy, the other
// accepts that connection and plays the answer. The context, listener and dialer persist across
// inputs, while the sockets and flags belong to one call, which runs the context until no work
// remains before judging the result.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

struct Proxy {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor must be declared before `dial`, whose
  // initializer reads that port.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  RelayDialer dial = [this] {
    auto url = parse_url("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
    if (!url.ok()) std::abort();
    return proxy_dialer(std::move(url).value());
  }();
  RelayTarget target{true, "relay.example.net", 443, "relay.example.net"};
};

Proxy& proxy() {
  static Proxy* p = new Proxy;
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Proxy& p = proxy();
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  bool opened = false;
  bool done = false;
  // Declared outside both coroutines so that the dialing one can close it and end a read or write
  // still pending in the other.
  tcp::socket served(p.io);
  asio::co_spawn(
      p.io,
      [&]() -> awaitable<void> {
        auto result = co_await p.dial(p.target);
        opened = result.ok();
        done = true;
        served.close();
      },
      asio::detached);
  asio::co_spawn(
      p.io,
      [&]() -> awaitable<void> {
        auto [aec, s] = co_await p.acceptor.async_accept(as_result);
        if (aec) std::abort();
        served = std::move(s);
        asio::streambuf request;
        auto [rec, n] = co_await asio::async_read_until(served, request, "\r\n\r\n", as_result);
        if (rec) co_return;
        auto [wec, w] = co_await asio::async_write(served, asio::buffer(answer), as_result);
        boost::system::error_code ignored;
        // The dialer then sees end of stream after a truncated head instead of waiting for more
        // bytes.
        served.shutdown(tcp::socket::shutdown_send, ignored);
      },
      asio::detached);
  // A finished run() leaves the context stopped, so without this the next input's run() would
  // return at once.
  p.io.restart();
  p.io.run();
  if (!done) std::abort();
  if (opened) {
    const size_t end = answer.find("\r\n\r\n");
    const size_t space = answer.find(' ');
    // Three characters must fit between the first space and the blank line: "HTTP/1.1 200" has
    // space 8 and end 12, which just passes.
    if (!answer.starts_with("HTTP/1.") || end == std::string_view::npos || space == std::string_view::npos ||
        space + 4 > end || answer[space + 1] != '2') {
      std::abort();
    }
  }
  return 0;
}
