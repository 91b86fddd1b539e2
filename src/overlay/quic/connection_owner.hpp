// What a QUIC connection needs from the one that made it, and what it tells
// it: the connection's whole view of its endpoint. A connection holds its
// owner by a plain pointer that owns nothing: the owner ends every
// connection it holds before it goes, and a finished connection lets go of
// the pointer and never uses it again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "overlay/base/waiter.hpp"
#include "overlay/net/path.hpp"
#include "overlay/quic/tls.hpp"
#include "platform/socket_addr.hpp"
#include "platform/timer_clock.hpp"

namespace quorvels::overlay {

class ConnectionCore;

// Fixed for the owner's life.
struct ConnectionContext {
  // Where handles' completions run, and the strand every connection runs on.
  asio::any_io_executor app;
  Strand strand;
  std::shared_ptr<spdlog::logger> log;
  // Every time stamp given to QUIC, and every timer.
  Clock clock;
  std::chrono::milliseconds handshake_timeout{};
  std::chrono::milliseconds idle_timeout{};
  std::chrono::milliseconds keep_alive{};
  // The endpoint's TLS identity; not owned.
  const TlsIdentity* tls = nullptr;
  // Keys stateless reset tokens.
  std::array<uint8_t, 32> reset_secret{};
  // Where packets go, and where connection ids are routed.
  std::shared_ptr<PathLayer> paths;
};

class ConnectionOwner {
 public:
  virtual const ConnectionContext& context() const = 0;
  // The addresses this machine answers on now (they follow network changes).
  virtual std::vector<SocketAddr> local_addrs() const = 0;
  // A new connection, before it sends its first packet: the owner holds it
  // until on_finished.
  virtual void adopt(std::shared_ptr<ConnectionCore> conn) = 0;
  // An incoming connection completed its handshake.
  virtual void on_accepted(const std::shared_ptr<ConnectionCore>& conn) = 0;
  // The connection finished: the owner lets go of it.
  virtual void on_finished(const std::shared_ptr<ConnectionCore>& conn) = 0;

 protected:
  ~ConnectionOwner() = default;
};

}  // namespace quorvels::overlay
