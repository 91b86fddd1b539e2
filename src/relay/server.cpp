/*
 * Runs the relay on one io_context. bind opens the sockets and settles the announced URL and
 * accepted names; start, called after it, spawns the loops as coroutines. The accept loop hands a
 * new socket to session on a strand of its own, where the connection is counted against its
 * address, goes through front_door within a time limit and, if admitted, becomes a Link that
 * session runs to its end. Two timer loops sweep the links in core_->registry. stop closes
 * sockets, timers and links, which makes the loops return.
 */
#include "relay/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "platform/url.hpp"
#include "relay/front_door.hpp"
#include "relayproto/stun.hpp"

namespace quorvels::relay {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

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
      keepalive_timer_(io),
      frame_timer_(io),
      metrics_acceptor_(io) {
  // The config parameter has been moved from by now, so the body reads config_. The limits go into
  // core_ before any session exists to use them.
  core_->limits = config_.limits;
  core_->buffers.set_limit(config_.limits.buffer_budget);
  core_->directory.set_limits(config_.directory);
  core_->allowed = config_.allowed;
  core_->metrics_on_public_port = !config_.metrics_listen;
  if (config_.dns) core_->dns = std::make_shared<DnsPublisher>(io.get_executor(), *config_.dns, core_->metrics);
}

// Every session holds the server, so none runs any more: the links can go.
RelayServer::~RelayServer() { core_->registry.clear(); }

Status RelayServer::bind() {
  // With any port asked for and STUN on the same number, a port whose UDP
  // side is taken is given back and another one tried.
  const bool any_port = config_.listen.port == 0 && !config_.stun;
  // Attempts 1 to 19 may try again; on the 20th a taken UDP port falls through to the error
  // return. Any other error ends the loop at once.
  for (int attempt = 1;; ++attempt) {
    error_code ec;
    tcp::endpoint ep = config_.listen.tcp();
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::from_error_code(ec).context(fmt::format("cannot listen on {}", config_.listen.to_string()));
    // Read back from the socket, since a configured port of 0 is replaced by a real one only when
    // binding. If the system picked TCP port 40000, the STUN default below asks for UDP port 40000
    // too.
    bound_listen_ = SocketAddr::from(acceptor_.local_endpoint());

    SocketAddr stun = config_.stun.value_or(bound_listen_);
    udp::endpoint uep = stun.udp();
    stun_socket_.open(uep.protocol(), ec);
    if (!ec) stun_socket_.bind(uep, ec);
    // stun_loop answers with a plain send_to; in blocking mode a full send buffer would stall the
    // thread that runs it.
    if (!ec) stun_socket_.non_blocking(true, ec);
    // Both sockets are closed because the next pass opens them again, and open fails on a socket
    // that is already open.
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
  if (config_.metrics_listen) {
    error_code ec;
    tcp::endpoint ep = config_.metrics_listen->tcp();
    metrics_acceptor_.open(ep.protocol(), ec);
    if (!ec) metrics_acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) metrics_acceptor_.bind(ep, ec);
    if (!ec) metrics_acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Error::from_error_code(ec).context(
          fmt::format("cannot listen for metrics on {}", config_.metrics_listen->to_string()));
    }
    bound_metrics_ = SocketAddr::from(metrics_acceptor_.local_endpoint());
  }
  // config_ is const and announced_url may append to the list, so it works on a copy. It has to
  // run before RelayNames::make, which takes the extended list.
  std::vector<std::string> names = config_.names;
  QR_TRY(url_, announced_url(names));
  QR_TRY(names_, RelayNames::make(bound_listen_, config_.tls, names));
  return {};
}

// Tries the sources in turn and returns from the first that yields a host. Only a bad public URL
// is an error; a certificate without a DNS name, or a first name that does not parse, falls
// through to the next source.
Result<std::string> RelayServer::announced_url(std::vector<std::string>& names) const {
  const std::string scheme = config_.tls ? "https" : "http";
  auto with_port = [&](const std::string& host, std::optional<uint16_t> port) {
    // A colon in the host means an IPv6 literal, which a URL needs in brackets: ::1 becomes [::1].
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    uint16_t p = port.value_or(bound_listen_.port);
    bool default_port = (config_.tls && p == 443) || (!config_.tls && p == 80);
    return default_port ? fmt::format("{}://{}/", scheme, h) : fmt::format("{}://{}:{}/", scheme, h, p);
  };
  if (config_.public_url) {
    auto url = parse_url(*config_.public_url);
    if (!url || !url->host) return Error(fmt::format("invalid public URL '{}'", *config_.public_url));
    // Clients sign their logins for the public URL's authority.
    uint16_t port = url->port.value_or(url->scheme == "https" ? 443 : 80);
    // A URL without a port is listed under its scheme's default, so an https URL for host a adds
    // a:443.
    names.push_back(fmt::format("{}:{}", *url->host, port));
    return url->href();
  }
  if (config_.tls) {
    if (auto name = certificate_dns_name(*config_.tls)) return with_port(*name, std::nullopt);
  }
  if (!config_.names.empty()) {
    auto first = parse_authority(config_.names.front());
    if (first) return with_port(first->host, first->port);
  }
  return fmt::format("{}://{}/", scheme, bound_listen_.to_string());
}

std::string RelayServer::url() const { return url_; }

void RelayServer::set_allowed_count(size_t count, bool reloaded) {
  core_->metrics.allowed_ids = static_cast<int64_t>(count);
  if (reloaded) core_->metrics.allowed_ids_reloads_ok.fetch_add(1, std::memory_order_relaxed);
}

void RelayServer::close_disallowed_links() {
  for (auto& link : core_->registry.all()) {
    if (!core_->allows(link->id())) link->close("endpoint id no longer allowed on this relay");
  }
}

void RelayServer::allowed_reload_failed() {
  core_->metrics.allowed_ids_reloads_failed.fetch_add(1, std::memory_order_relaxed);
}

// Needs the server to be owned by a shared_ptr, or shared_from_this throws. A keepalive_seconds of
// 0 leaves pinging off, while frame deadlines are still enforced.
void RelayServer::start() {
  auto self = shared_from_this();
  spawn_logged(io_.get_executor(), accept_loop(), "relay accept loop");
  spawn_logged(io_.get_executor(), stun_loop(), "relay STUN responder");
  if (config_.keepalive_seconds > 0) spawn_logged(io_.get_executor(), keepalive_loop(), "relay keep-alive");
  spawn_logged(io_.get_executor(), frame_deadline_loop(), "relay frame deadlines");
  if (metrics_acceptor_.is_open()) spawn_logged(io_.get_executor(), metrics_accept_loop(), "relay metrics accept loop");
  if (core_->dns) core_->dns->start();
}

void RelayServer::stop() {
  // Posted, so stop may return before anything is closed; the captured pointer keeps the server
  // alive until the handler has run. Closing a socket or cancelling a timer ends the pending wait
  // with an error, on which its loop returns.
  asio::post(io_, [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
    self->metrics_acceptor_.close(ignored);
    self->stun_socket_.close(ignored);
    self->keepalive_timer_.cancel();
    self->frame_timer_.cancel();
    for (auto& link : self->core_->registry.all()) link->close("relay shutting down");
    if (self->core_->dns) self->core_->dns->stop();
  });
}

awaitable<void> RelayServer::accept_loop() {
  auto self = shared_from_this();
  auto log = logger(RELAY_LOG);
  for (;;) {
    // A strand per connection keeps that connection's handlers from running at the same time, even
    // when several threads run io_, while different connections can still proceed in parallel.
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

namespace {

// The key connections are counted under: the address, and for IPv6 its /64
// (one subscriber's usual share). An IPv4-mapped address counts as IPv4.
asio::ip::address address_key(asio::ip::address a) {
  // Has to come before the general IPv6 case: mapped addresses share the same first eight bytes,
  // all zero, so under the /64 rule they would all fall under one key.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) {
    auto bytes = a.to_v6().to_bytes();
    // Bytes 0 to 7 are the /64 prefix, so two hosts that differ only in bytes 8 to 15 get equal
    // keys. The address rebuilt from bytes also carries no scope id.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
  }
  return a;
}

// "15 seconds", "1 second", "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() == 1000) return "1 second";
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

// Sessions run on separate strands, hence the lock around the map. With a limit of 4096, a
// connection that finds 4095 open gets in and the next one is refused.
bool RelayServer::admit_address(const asio::ip::address& address) {
  std::lock_guard lock(per_address_mu_);
  size_t& count = per_address_[address_key(address)];
  if (count >= config_.max_links_per_address) {
    // operator[] has just made an entry if the address was unknown. A count of 0 is refused only
    // when the limit is 0, and then the empty entry is taken out again.
    if (count == 0) per_address_.erase(address_key(address));
    return false;
  }
  ++count;
  return true;
}

void RelayServer::release_address(const asio::ip::address& address) {
  std::lock_guard lock(per_address_mu_);
  auto it = per_address_.find(address_key(address));
  if (it == per_address_.end()) return;
  if (--it->second == 0) per_address_.erase(it);
}

awaitable<void> RelayServer::session(tcp::socket socket) {
  auto self = shared_from_this();
  auto core = core_;
  auto ex = socket.get_executor();
  // Counted before the address check, so a refused connection shows up both here and in
  // connections_refused_per_address.
  core->metrics.connections.fetch_add(1, std::memory_order_relaxed);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string peer;
  auto remote = socket.remote_endpoint(ignored);
  if (ignored) co_return;  // already gone
  peer = SocketAddr::from(remote).to_string();
  if (!admit_address(remote.address())) {
    core->metrics.connections_refused_per_address.fetch_add(1, std::memory_order_relaxed);
    logger(RELAY_LOG)->debug("connection refused peer={}: too many from this address", peer);
    co_return;
  }
  // Released however the session ends, the link's run included.
  std::shared_ptr<void> counted(nullptr, [self, address = remote.address()](void*) { self->release_address(address); });
  auto stream = config_.tls ? std::make_unique<relaylink::LinkStream>(std::move(socket), *config_.tls)
                            : std::make_unique<relaylink::LinkStream>(std::move(socket));
  std::optional<Admitted> admitted;
  {
    asio::steady_timer timer(ex, config_.handshake_timeout);
    // The operator takes the first side to succeed, cancels the other and waits for it to end, so
    // neither still uses the stream or timer afterwards. Index 0 is front_door's result, index 1
    // the timer running out.
    auto outcome = co_await (front_door(*stream, *core, names_) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      logger(RELAY_LOG)->debug("handshake timed out peer={}", peer);
      co_return;
    }
    auto& result = std::get<0>(outcome);
    if (!result.ok()) {
      logger(RELAY_LOG)->debug("connection ended peer={} error={}", peer, result.error().message());
      co_return;
    }
    admitted = std::move(*result);
  }
  // front_door can succeed without admitting a link; the connection is then simply over.
  if (!admitted) co_return;
  auto link = std::make_shared<Link>(ex, std::move(stream), admitted->id, core);
  relayproto::ServerInfo info{bound_stun_.port, config_.keepalive_seconds};
  co_await link->run(std::move(admitted->early), info);
}

awaitable<void> RelayServer::metrics_accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await metrics_acceptor_.async_accept(asio::make_strand(io_), as_value);
    if (ec == asio::error::operation_aborted || !metrics_acceptor_.is_open()) co_return;
    if (ec) {
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(as_value);
      continue;
    }
    auto ex = socket.get_executor();
    spawn_logged(ex, metrics_session(std::move(socket)), "relay metrics session");
  }
}

awaitable<void> RelayServer::metrics_session(tcp::socket socket) {
  auto self = shared_from_this();
  auto core = core_;
  relaylink::LinkStream stream(std::move(socket));
  // A scraper that keeps its connection is asked to come back later.
  asio::steady_timer timer(stream.socket().get_executor(), config_.handshake_timeout);
  // The timer bounds the whole connection, not one request. Running out of time ends it without a
  // log line; only an error from metrics_door is logged.
  auto outcome = co_await (metrics_door(stream, *core) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0 && !std::get<0>(outcome).ok()) {
    logger(RELAY_LOG)->debug("metrics connection ended error={}", std::get<0>(outcome).error().message());
  }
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
    // The sender's address as seen here goes into the answer, which is how a client behind a NAT
    // learns its public address.
    auto answer = relayproto::encode_stun_binding_response(*txid, SocketAddr::from(from));
    error_code send_ec;
    stun_socket_.send_to(asio::buffer(answer), from, 0, send_ec);  // non-blocking; a full buffer drops it
    if (!send_ec) core_->metrics.stun_requests.fetch_add(1, std::memory_order_relaxed);
  }
}

awaitable<void> RelayServer::keepalive_loop() {
  auto self = shared_from_this();
  const int64_t period_ms = int64_t{config_.keepalive_seconds} * 1000;
  // With the default of 60 seconds the limit is 150 seconds. Links are looked at once per period,
  // so a silent one is closed roughly 150 to 210 seconds after it was last heard.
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
        // Whole seconds only: a period of 5 gives a limit of 12500 ms, reported as 12 seconds.
        link->close(fmt::format("no answer to keep-alive for {} seconds", limit_ms / 1000));
      } else {
        link->push(frame);
      }
    }
  }
}

awaitable<void> RelayServer::frame_deadline_loop() {
  auto self = shared_from_this();
  auto log = logger(RELAY_LOG);
  // A limit of 2000 ms gives a sweep every 500 ms. The bounds below take over at the ends: 20 ms
  // would give 5 and becomes 10, 15000 ms would give 3750 and becomes 1000.
  const auto limit = config_.limits.frame_timeout;
  // A link is cut at most a quarter of the limit (and at most a second)
  // after its time is up; each sweep looks at every link.
  const auto period = std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(1000));
  const std::string reason = "frame not completed within " + duration_text(limit);
  for (;;) {
    frame_timer_.expires_after(period);
    auto [ec] = co_await frame_timer_.async_wait(as_value);
    if (ec) co_return;
    const int64_t now = steady_ms();
    for (auto& link : core_->registry.all()) {
      const int64_t started = link->frame_started_ms();
      // A start of 0 means that no frame is under way. A frame exactly at the limit is left for a
      // later sweep.
      if (started == 0 || now - started <= limit.count()) continue;
      if (link->close(reason)) {
        core_->metrics.links_cut_slow_frame.fetch_add(1, std::memory_order_relaxed);
        log->info("link cut id={}: {}", link->id().to_text(), reason);
      }
    }
  }
}

}  // namespace quorvels::relay
