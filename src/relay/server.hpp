// The relay server: accepts connections on one TCP port (HTTP or HTTPS),
// lets logged-in endpoints exchange packets, answers STUN binding requests on
// UDP, and pings idle links.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_addr.hpp"
#include "relay/link.hpp"
#include "relay/metrics.hpp"
#include "relay/names.hpp"

namespace quorvels::relay {

struct RelayServerConfig {
  SocketAddr listen;
  // Where STUN is answered; the listen address and its bound port when unset.
  std::optional<SocketAddr> stun;
  // Serves HTTPS with this context; plain HTTP when null.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // How often idle links are pinged; a link silent for two and a half times
  // this long is closed.
  uint32_t keepalive_seconds = 60;
  // From accepting a connection to a logged-in link (or each HTTP request).
  std::chrono::milliseconds handshake_timeout{10000};
  LinkLimits limits;
  // Size, expiry and time stamp limits of the address directory.
  DirectoryLimits directory;
  // More names clients reach this relay by ("host" or "host:port"), besides
  // those of the certificate or the listen address (see names.hpp).
  std::vector<std::string> names;
};

// Loads a PEM certificate chain and key into a TLS server context.
Result<std::shared_ptr<boost::asio::ssl::context>> make_server_tls_context(const std::string& cert_file,
                                                                          const std::string& key_file);

class RelayServer : public std::enable_shared_from_this<RelayServer> {
 public:
  RelayServer(boost::asio::io_context& io, RelayServerConfig config);
  ~RelayServer();

  // Binds the TCP and UDP sockets; fails saying which could not be bound.
  Status bind();
  // Starts accepting, answering STUN and pinging. Call after bind.
  void start();
  // Stops accepting and closes every link; tasks end soon after.
  void stop();

  // "http://127.0.0.1:3340/" (https with TLS), from the bound address.
  std::string url() const;
  SocketAddr stun_address() const { return bound_stun_; }
  const Metrics& metrics() const { return core_->metrics; }

 private:
  awaitable<void> accept_loop();
  awaitable<void> session(tcp::socket socket);
  awaitable<void> stun_loop();
  awaitable<void> keepalive_loop();

  boost::asio::io_context& io_;
  const RelayServerConfig config_;
  // Shared with every session, which may outlive this object by a little.
  std::shared_ptr<RelayCore> core_;
  tcp::acceptor acceptor_;
  boost::asio::ip::udp::socket stun_socket_;
  boost::asio::steady_timer keepalive_timer_;
  SocketAddr bound_listen_;
  SocketAddr bound_stun_;
  // Set by bind; read-only afterwards.
  RelayNames names_;
};

}  // namespace quorvels::relay
