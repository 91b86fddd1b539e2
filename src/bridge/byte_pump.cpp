#include "bridge/byte_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bridge/pump_buffer.hpp"
#include "bridge/stream_handshake.hpp"
#include "overlay/endpoint.hpp"

namespace quorvels {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

awaitable<Status> overlay_to_tcp(overlay::RecvStream& from, tcp::socket& to) {
  PumpBuffer buf;
  while (true) {
    std::span<uint8_t> space = buf.next();
    QR_CO_TRY(size_t n, co_await from.read_some(space));
    if (n == 0) break;
    auto [ec, written] = co_await asio::async_write(to, asio::buffer(space.data(), n), as_value);
    if (ec) co_return Error::from_error_code(ec);
    buf.filled(n);
  }
  boost::system::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return Error::from_error_code(ec);
  co_return Status{};
}

awaitable<Status> tcp_to_overlay(tcp::socket& from, overlay::SendStream& to) {
  PumpBuffer buf;
  while (true) {
    std::span<uint8_t> space = buf.next();
    auto [ec, n] = co_await from.async_read_some(asio::buffer(space.data(), space.size()), as_value);
    if (ec == asio::error::eof) break;
    if (ec) co_return Error::from_error_code(ec);
    QR_CO_TRY_STATUS(co_await to.write_all(std::span<const uint8_t>(space.data(), n)));
    buf.filled(n);
  }
  co_return co_await to.finish();
}

// Returns the first failure, or success once both succeeded.
awaitable<Status> fail_fast(awaitable<Status> a) {
  Status s = co_await std::move(a);
  if (!s.ok()) throw std::move(s).error();
  co_return s;
}

}  // namespace

awaitable<Status> pump_both_ways(tcp::socket& tcp, overlay::RecvStream& from_peer, overlay::SendStream& to_peer) {
  // `&&` waits for both and cancels the other when one throws: a failed
  // direction is turned into an exception to end the pair at once.
  std::exception_ptr failure;
  try {
    co_await (fail_fast(overlay_to_tcp(from_peer, tcp)) && fail_fast(tcp_to_overlay(tcp, to_peer)));
    co_return Status{};
  } catch (const asio::multiple_exceptions& both) {
    // Both directions failed; the first one decides.
    failure = both.first_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (Error& e) {
    co_return std::move(e);
  }
}

}  // namespace quorvels
