#include "client/host_connection.hpp"

#include "bridge/stream_handshake.hpp"
#include "client/dial_addr.hpp"
#include "platform/log.hpp"

namespace quorvels {

namespace {

EndpointAddr to_dial(const EndpointAddr& remote) {
  DialAddr d = dial_addr_from_code(remote);
  if (d.trimmed()) {
    logger(LOG_TARGET)->debug("pairing code: using {} of {} direct addresses and {} of {} relay URLs, the rest are "
                              "left out", d.direct_used, d.direct_in_code, d.relays_used, d.relays_in_code);
  }
  return std::move(d.addr);
}

}  // namespace

HostConnection::HostConnection(asio::any_io_executor ex, std::shared_ptr<overlay::Endpoint> endpoint,
                               EndpointAddr remote)
    : endpoint_(std::move(endpoint)), remote_(to_dial(remote)), connection_(ex) {}

awaitable<Result<overlay::BiStream>> HostConnection::open_bi() {
  // Held until this call returns, so callers that queue up during a dial reuse its connection
  // instead of dialling too.
  auto cached = co_await connection_.lock();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!*cached || (*cached)->close_reason()) {
      auto dialled = co_await endpoint_->dial(remote_, std::string(ALPN));
      if (!dialled.ok()) co_return std::move(dialled).error().context("failed to connect to remote machine");
      *cached = std::move(dialled).value();
    }
    auto stream = co_await (*cached)->open_bi();
    if (stream.ok()) co_return std::move(stream).value();
    logger(LOG_TARGET)->warn("reconnecting stale overlay connection error={}", stream.error().message());
    cached->reset();
  }
  co_return Error("failed to open remote stream");
}

}  // namespace quorvels
