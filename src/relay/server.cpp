#include "relay/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "relay/front_door.hpp"
#include "relayproto/stun.hpp"

namespace quorvels::relay {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view LOG = "quorvels_relay";
}  // namespace

Result<std::shared_ptr<asio::ssl::context>> make_server_tls_context(const std::string& cert_file,
                                                                    const std::string& key_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // Idle TLS links give their record buffers back.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return Error::from_error_code(ec).context(fmt::format("cannot load the certificate chain {}", cert_file));
  ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return Error::from_error_code(ec).context(fmt::format("cannot load the private key {}", key_file));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Error(fmt::format("the private key {} does not match the certificate {}", key_file, cert_file));
  }
  return ctx;
}

RelayServer::RelayServer(asio::io_context& io, RelayServerConfig config)
    : io_(io),
      config_(std::move(config)),
      core_(std::make_shared<RelayCore>()),
      acceptor_(io),
      stun_socket_(io),
      keepalive_timer_(io) {
  core_->limits = config_.limits;
  core_->directory.set_limits(config_.directory);
}

// Every session holds the server, so none runs any more: the links can go.
RelayServer::~RelayServer() { core_->registry.clear(); }

Status RelayServer::bind() {
  // With any port asked for and STUN on the same number, a port whose UDP
  // side is taken is given back and another one tried.
  const bool any_port = config_.listen.port == 0 && !config_.stun;
  for (int attempt = 1;; ++attempt) {
    error_code ec;
    tcp::endpoint ep = config_.listen.tcp();
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::from_error_code(ec).context(fmt::format("cannot listen on {}", config_.listen.to_string()));
    bound_listen_ = SocketAddr::from(acceptor_.local_endpoint());

    SocketAddr stun = config_.stun.value_or(bound_listen_);
    udp::endpoint uep = stun.udp();
    stun_socket_.open(uep.protocol(), ec);
    if (!ec) stun_socket_.bind(uep, ec);
    if (!ec) stun_socket_.non_blocking(true, ec);
    if (ec == asio::error::address_in_use && any_port && attempt < 20) {
      error_code ignored;
      stun_socket_.close(ignored);
      acceptor_.close(ignored);
      continue;
    }
    if (ec) return Error::from_error_code(ec).context(fmt::format("cannot bind the STUN socket to {}", stun.to_string()));
    bound_stun_ = SocketAddr::from(stun_socket_.local_endpoint());
    break;
  }
  QR_TRY(names_, RelayNames::make(bound_listen_, config_.tls, config_.names));
  return {};
}

std::string RelayServer::url() const {
  return fmt::format("{}://{}/", config_.tls ? "https" : "http", bound_listen_.to_string());
}

void RelayServer::start() {
  auto self = shared_from_this();
  spawn_logged(io_.get_executor(), accept_loop(), "relay accept loop");
  spawn_logged(io_.get_executor(), stun_loop(), "relay STUN responder");
  if (config_.keepalive_seconds > 0) spawn_logged(io_.get_executor(), keepalive_loop(), "relay keep-alive");
}

void RelayServer::stop() {
  asio::post(io_, [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
    self->stun_socket_.close(ignored);
    self->keepalive_timer_.cancel();
    for (auto& link : self->core_->registry.all()) link->close("relay shutting down");
  });
}

awaitable<void> RelayServer::accept_loop() {
  auto self = shared_from_this();
  auto log = logger(LOG);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), as_value);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: wait a little instead of spinning.
      log->warn("accept failed error={}", ec.message());
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(as_value);
      continue;
    }
    auto ex = socket.get_executor();
    spawn_logged(ex, session(std::move(socket)), "relay session");
  }
}

awaitable<void> RelayServer::session(tcp::socket socket) {
  auto self = shared_from_this();
  auto core = core_;
  auto ex = socket.get_executor();
  core->metrics.connections.fetch_add(1, std::memory_order_relaxed);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string peer;
  if (auto ep = socket.remote_endpoint(ignored); !ignored) peer = SocketAddr::from(ep).to_string();
  auto stream = config_.tls ? std::make_unique<relaylink::LinkStream>(std::move(socket), *config_.tls)
                            : std::make_unique<relaylink::LinkStream>(std::move(socket));
  std::optional<Admitted> admitted;
  {
    asio::steady_timer timer(ex, config_.handshake_timeout);
    auto outcome = co_await (front_door(*stream, *core, names_) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      logger(LOG)->debug("handshake timed out peer={}", peer);
      co_return;
    }
    auto& result = std::get<0>(outcome);
    if (!result.ok()) {
      logger(LOG)->debug("connection ended peer={} error={}", peer, result.error().message());
      co_return;
    }
    admitted = std::move(*result);
  }
  if (!admitted) co_return;
  auto link = std::make_shared<Link>(ex, std::move(stream), admitted->id, core);
  relayproto::ServerInfo info{bound_stun_.port, config_.keepalive_seconds};
  co_await link->run(std::move(admitted->early), info);
}

awaitable<void> RelayServer::stun_loop() {
  auto self = shared_from_this();
  std::array<uint8_t, 1500> buffer;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await stun_socket_.async_receive_from(asio::buffer(buffer), from, as_value);
    if (ec == asio::error::operation_aborted || !stun_socket_.is_open()) co_return;
    if (ec) continue;  // an ICMP error for an earlier answer, say
    auto txid = relayproto::parse_stun_binding_request(std::span<const uint8_t>(buffer.data(), n));
    if (!txid) continue;
    auto answer = relayproto::encode_stun_binding_response(*txid, SocketAddr::from(from));
    error_code send_ec;
    stun_socket_.send_to(asio::buffer(answer), from, 0, send_ec);  // non-blocking; a full buffer drops it
    if (!send_ec) core_->metrics.stun_requests.fetch_add(1, std::memory_order_relaxed);
  }
}

awaitable<void> RelayServer::keepalive_loop() {
  auto self = shared_from_this();
  const int64_t period_ms = int64_t{config_.keepalive_seconds} * 1000;
  const int64_t limit_ms = period_ms * 5 / 2;
  uint64_t counter = 0;
  for (;;) {
    keepalive_timer_.expires_after(std::chrono::milliseconds(period_ms));
    auto [ec] = co_await keepalive_timer_.async_wait(as_value);
    if (ec) co_return;
    int64_t now = steady_ms();
    relayproto::Ping ping;
    ++counter;
    std::memcpy(ping.data.data(), &counter, sizeof(counter));
    auto frame = relayproto::encode_frame(ping);
    for (auto& link : core_->registry.all()) {
      if (now - link->last_heard_ms() > limit_ms) {
        link->close(fmt::format("no answer to keep-alive for {} seconds", limit_ms / 1000));
      } else {
        link->push(frame);
      }
    }
  }
}

}  // namespace quorvels::relay
