// The byte stream under a relay link: plain TCP or TLS over TCP, chosen by
// the relay URL's scheme. Used by both ends of a link.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <span>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/runtime.hpp"

namespace quorvels::relaylink {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Not thread-safe: one read and one write may be outstanding at a time, both
// started from the executor the link lives on.
class LinkStream {
 public:
  using TlsStream = ssl::stream<tcp::socket>;

  explicit LinkStream(tcp::socket socket) : s_(std::in_place_type<tcp::socket>, std::move(socket)) {}
  // Wraps `socket` in TLS; the handshake is the caller's to do on `tls()`.
  LinkStream(tcp::socket socket, ssl::context& context)
      : s_(std::in_place_type<TlsStream>, std::move(socket), context) {}

  bool is_tls() const { return s_.index() == 1; }
  // The TLS stream, or null for plain TCP.
  TlsStream* tls() { return std::get_if<TlsStream>(&s_); }
  // The TCP socket under either kind.
  tcp::socket& socket() {
    if (auto* t = tls()) return t->next_layer();
    return std::get<tcp::socket>(s_);
  }

  // Calls `f` with the stream itself (tcp::socket& or TlsStream&), for
  // generic algorithms such as Beast's HTTP reader.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), s_);
  }

  // Reads what is there, at least one byte; an error (end of stream
  // included) as a value.
  awaitable<std::tuple<error_code, size_t>> read_some(boost::asio::mutable_buffer buffer);
  // Reads exactly `buffer.size()` bytes.
  awaitable<std::tuple<error_code, size_t>> read_exactly(boost::asio::mutable_buffer buffer);
  // Writes all of `buffers`. TLS gets them coalesced into large records.
  awaitable<std::tuple<error_code, size_t>> write_all(std::span<const boost::asio::const_buffer> buffers);

  // Ends the sending direction (TCP FIN); the peer reads the end of stream
  // after everything written.
  void shutdown_send();
  // Closes the socket; outstanding operations end with operation_aborted.
  void close();

 private:
  std::variant<tcp::socket, TlsStream> s_;
};

}  // namespace quorvels::relaylink
