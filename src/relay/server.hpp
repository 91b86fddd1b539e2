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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_addr.hpp"
#include "relay/allowed_ids.hpp"
#include "relay/dns_publisher.hpp"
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
  // The URL the relay announces (--public-url); made from the certificate's
  // name, the first --name or the bound address when unset.
  std::optional<std::string> public_url;
  // Serves /metrics (and /healthz) here, and no longer on the public port.
  std::optional<SocketAddr> metrics_listen;
  // Connections open at once from one source address (IPv6: one /64).
  size_t max_links_per_address = 4096;
  // Only these ids may log in or publish records; anyone when null.
  std::shared_ptr<AllowedIds> allowed;
  // Puts the records the directory stores into this DNS zone too.
  std::optional<DnsPublisherConfig> dns;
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

  // The URL clients use: --public-url; else with TLS the certificate's DNS
  // name, else the first --name, with the bound port; else the bound address
  // ("http://127.0.0.1:3340/").
  std::string url() const;
  SocketAddr stun_address() const { return bound_stun_; }
  // The bound metrics address, when --metrics-listen was given.
  std::optional<SocketAddr> metrics_address() const { return bound_metrics_; }
  const Metrics& metrics() const { return core_->metrics; }
  // Shows the size of the allow list in force in /metrics, counting a reload
  // when `reloaded`.
  void set_allowed_count(size_t count, bool reloaded = false);
  // Counts a reload that failed (the previous list stays).
  void allowed_reload_failed();
  // Closes the links whose ids the allow list no longer holds.
  void close_disallowed_links();

 private:
  awaitable<void> accept_loop();
  awaitable<void> session(tcp::socket socket);
  awaitable<void> metrics_accept_loop();
  awaitable<void> metrics_session(tcp::socket socket);
  // Counts a connection from `address`; false (and nothing counted) when
  // that address already has the most allowed.
  bool admit_address(const boost::asio::ip::address& address);
  void release_address(const boost::asio::ip::address& address);
  // The URL to announce; adds the public URL's authority to `names`, so
  // that logins signed for it are accepted.
  Result<std::string> announced_url(std::vector<std::string>& names) const;
  awaitable<void> stun_loop();
  awaitable<void> keepalive_loop();
  // Cuts the links that have been inside one frame for longer than the
  // frame time limit.
  awaitable<void> frame_deadline_loop();

  boost::asio::io_context& io_;
  const RelayServerConfig config_;
  // Shared with every session, which may outlive this object by a little.
  std::shared_ptr<RelayCore> core_;
  tcp::acceptor acceptor_;
  boost::asio::ip::udp::socket stun_socket_;
  boost::asio::steady_timer keepalive_timer_;
  boost::asio::steady_timer frame_timer_;
  tcp::acceptor metrics_acceptor_;
  SocketAddr bound_listen_;
  SocketAddr bound_stun_;
  std::optional<SocketAddr> bound_metrics_;
  // Set by bind; read-only afterwards.
  std::string url_;
  // Open connections per source address (per /64 for IPv6).
  std::mutex per_address_mu_;
  std::map<boost::asio::ip::address, size_t> per_address_;  // guarded by per_address_mu_
  // Set by bind; read-only afterwards.
  RelayNames names_;
};

}  // namespace quorvels::relay
