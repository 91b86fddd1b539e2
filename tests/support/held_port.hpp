// A loopback TCP port that refuses connections and that nobody else can take
// while it is held: a socket bound to it that never listens. A port found
// free and let go could be some other test's a moment later. Shared, a
// server of the test's own (one that sets SO_REUSEADDR, as Asio's acceptors
// do) can bind and listen on it later. Only the TCP port is held: a relay
// started on it needs a STUN port of its own (--stun 127.0.0.1:0), since
// the same number's UDP side may be another test's.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace quorvels::test_support {

class RefusingPort {
 public:
  explicit RefusingPort(bool shared = false) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (shared) socket_.set_option(boost::asio::socket_base::reuse_address(true));
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace quorvels::test_support
