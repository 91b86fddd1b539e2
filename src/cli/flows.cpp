#include "cli/flows.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdio>

#include "cli/pairing_input.hpp"
#include "cli/supervision.hpp"
#include "pairing/pairing.hpp"
#include "state/paths.hpp"
#include "state/state_files.hpp"

namespace quorvels {

namespace {

// Until the overlay lands, starting an endpoint fails plainly.
Status start_overlay(const SecretKey&) {
  return Error("the overlay is not built yet").context("failed to start the quorvels overlay endpoint");
}

}  // namespace

awaitable<Status> run_host(const HostCommand& cmd) {
  // The default path is computed first, always: its error ends the command
  // even when --state was given.
  QR_CO_TRY(std::string default_path, default_host_state_path());
  const std::string state_path = cmd.state.value_or(default_path);
  QR_CO_TRY(SocketAddr target, require_loopback(cmd.target, "target"));
  QR_CO_TRY(LoadedHostState loaded, load_or_create_host_state(state_path, cmd.reset_peers));
  QR_CO_TRY_STATUS(start_overlay(loaded.key));
  (void)target;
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
  (void)local;
  QR_CO_TRY(SecretKey key, load_or_create_client_key(state_path));
  QR_CO_TRY_STATUS(start_overlay(key));
  co_return Status{};
}

}  // namespace quorvels
