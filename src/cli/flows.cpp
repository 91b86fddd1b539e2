#include "cli/flows.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bridge/byte_pump.hpp"
#include "bridge/endpoint_setup.hpp"
#include "bridge/stream_handshake.hpp"
#include "cli/pairing_input.hpp"
#include "cli/supervision.hpp"
#include "client/forwarder.hpp"
#include "client/host_connection.hpp"
#include "host/host_protocol.hpp"
#include "pairing/code_limits.hpp"
#include "pairing/host_access.hpp"
#include "pairing/pairing.hpp"
#include "platform/runtime.hpp"
#include "state/paths.hpp"
#include "state/state_lock.hpp"
#include "state/state_files.hpp"

namespace quorvels {

namespace {

using namespace asio::experimental::awaitable_operators;

// How long the host waits for a relay before it gives up.
constexpr auto ONLINE_TIMEOUT = std::chrono::seconds(30);

// The time-out, caused by what each relay's link failed with last: one
// cause per relay, in list order ("relay link to URL: error: its causes").
Error relays_not_reached(const std::vector<std::pair<std::string, std::string>>& errors) {
  if (errors.empty()) return Error("timed out after 30 seconds");
  Error why(errors.back().second);
  for (auto it = errors.rbegin() + 1; it != errors.rend(); ++it) why = std::move(why).context(it->second);
  return std::move(why).context("timed out after 30 seconds");
}

}  // namespace

awaitable<Status> run_host(const HostCommand& cmd) {
  // The default path is computed first, always: its error ends the command
  // even when --state was given.
  QR_CO_TRY(std::string default_path, default_host_state_path());
  const std::string state_path = cmd.state.value_or(default_path);
  QR_CO_TRY(SocketAddr target, require_loopback(cmd.target, "target"));
  QR_CO_TRY(overlay::EndpointOptions options, bridge_options_from_env());
  QR_CO_TRY(HostLimits limits, host_limits_from_env());
  // Held until the command ends: no other process reads, creates or
  // rewrites this state file meanwhile.
  QR_CO_TRY(StateLock lock, lock_state_file(state_path));
  QR_CO_TRY(LoadedHostState loaded, load_or_create_host_state(state_path, cmd.reset_peers));
  QR_CO_TRY(std::shared_ptr<overlay::Endpoint> ep, co_await start_bridge_endpoint(loaded.key, std::move(options)));
  const auto invite = random_bytes();

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, ONLINE_TIMEOUT);
  auto online = co_await (ep->wait_online() || limit.async_wait(as_value));
  if (online.index() == 1) {
    // A relay that answered and turned us away is the better explanation.
    if (auto refused = ep->relay_refusal()) {
      co_return std::move(*refused).context("the quorvels overlay did not get online within 30 seconds");
    }
    co_return relays_not_reached(ep->relay_errors())
        .context("the quorvels overlay did not reach a relay server within 30 seconds");
  }
  if (auto& status = std::get<0>(online); !status.ok()) {
    // Every relay refused the login (or the endpoint closed): no use waiting.
    co_return std::move(status).error().context("the quorvels overlay did not get online");
  }

  const std::string pairing =
      Pairing::encode(Pairing{pairing_code_addr(ep->addr(), ep->reflexive_addrs()), invite});
  auto access = std::make_shared<AsyncMutex<HostAccess>>(ex, state_path, std::move(loaded.state), invite);
  const HostProtocol protocol = make_host_protocol(ex, std::move(access), target, {}, limits);
  // Connections are accepted from here on, before anything is printed.
  // Not a coroutine: a lambda coroutine would serve from a capture that the
  // router destroys at shut-down; accept copies the protocol at once.
  ep->serve(std::string(ALPN), [protocol](std::shared_ptr<overlay::Connection> conn) {
    return protocol.accept(std::move(conn));
  });

  // The interrupt handler goes in just before the ready output, so that a
  // supervisor that signals as soon as it reads that output is heard. The
  // output is queued, not waited for: clients are served while nobody reads
  // it yet.
  auto shutdown = shutdown_signal(cmd.parent_stdio);
  auto ready = std::make_shared<StdoutText>(ex, cmd.json ? host_ready_json(ep->id(), pairing, state_path, target)
                                                         : host_ready_text(pairing, target));
  Status stop = co_await serve_until_stopped(ready, std::move(shutdown));
  // Transfers cut short by the stop must not look complete to the App Server.
  reset_pumped_connections();
  if (!stop.ok()) co_return stop;
  co_await ep->shutdown_router();
  // Peers hear that their connections ended instead of waiting for a time-out.
  co_await ep->close();
  co_return Status{};
}

awaitable<Status> run_connect(const ConnectCommand& cmd) {
  std::string text;
  if (!cmd.pairing_stdin) {
    if (!cmd.pairing) co_return Error("internal error: no pairing code after parsing");
    text = *cmd.pairing;
  } else {
    QR_CO_TRY(text, read_pairing_text(stdin, !cmd.parent_stdio));
  }
  QR_CO_TRY(Pairing pairing, Pairing::parse(trim_unicode_whitespace(text)));
  QR_CO_TRY(std::string default_path, default_client_state_path(pairing.addr.id));
  const std::string state_path = cmd.state.value_or(default_path);
  QR_CO_TRY(SocketAddr listen, require_loopback(cmd.listen, "listen address"));
  QR_CO_TRY(overlay::EndpointOptions options, bridge_options_from_env());

  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor listener(ex);
  {
    boost::system::error_code ec;
    auto ep = listen.tcp();
    listener.open(ep.protocol(), ec);
    if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener.bind(ep, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      co_return Error::from_error_code(ec).context("failed to bind " + listen.to_string() +
                                                   "; stop the local App Server first");
    }
  }
  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  if (ec) co_return Error::from_error_code(ec);
  // Held until the command ends: no other process uses this key meanwhile.
  QR_CO_TRY(StateLock lock, lock_state_file(state_path));
  QR_CO_TRY(SecretKey key, load_or_create_client_key(state_path));
  QR_CO_TRY(std::shared_ptr<overlay::Endpoint> ep, co_await start_bridge_endpoint(key, std::move(options)));
  auto host = std::make_shared<HostConnection>(ex, ep, pairing.addr);
  if (!cmd.defer_auth) {
    QR_CO_TRY(overlay::BiStream verified, co_await open_authenticated(*host, pairing));
    QR_CO_TRY_STATUS(co_await verified.send.finish());
  }
  const std::string url = "http://" + SocketAddr::from(local).to_string() + "/";
  auto shutdown = shutdown_signal(cmd.parent_stdio);
  // As on the host, the ready output is queued and the loop serves while it
  // waits for its reader; a failure to write it ends the loop.
  auto ready = std::make_shared<StdoutText>(ex, cmd.json ? client_ready_json(ep->id(), pairing.addr.id, state_path, url)
                                                         : client_ready_text(url));
  Status stopped = co_await accept_loop(listener, host, pairing, serve_until_stopped(ready, std::move(shutdown)));
  // Local readers of transfers cut short by the stop see a reset, not an end.
  reset_pumped_connections();
  // The host hears that the connection ended instead of waiting for a time-out.
  co_await ep->close();
  co_return stopped;
}

}  // namespace quorvels
