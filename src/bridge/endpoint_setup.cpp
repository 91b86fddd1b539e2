/*
 * Gathers the endpoint's settings from the environment and starts the endpoint with them. Relays,
 * DNS and proxy are read in that order, and the first failure ends the gathering. Each group's
 * warnings are logged before the next group is read, so they still appear when a later one fails.
 */
#include "bridge/endpoint_setup.hpp"

#include "bridge/dns_env.hpp"
#include "bridge/proxy_env.hpp"
#include "bridge/relay_list.hpp"
#include "overlay/dial/http_proxy_dialer.hpp"
#include "platform/log.hpp"

namespace quorvels {

Result<overlay::EndpointOptions> bridge_options_from_env() {
  overlay::EndpointOptions options;
  QR_TRY(RelayChoice relays, relays_from_process_env());
  for (const auto& warning : relays.warnings) logger("overlay")->warn("{}", warning);
  options.relays = std::move(relays.relays);
  QR_TRY(DnsChoice dns, dns_from_process_env());
  for (const auto& warning : dns.warnings) logger("overlay")->warn("{}", warning);
  options.dns_zone = std::move(dns.zone);
  options.dns_servers = std::move(dns.servers);
  QR_TRY(ProxyChoice proxy, proxy_from_process_env());
  for (const auto& warning : proxy.warnings) logger("overlay")->warn("{}", warning);
  if (proxy.proxy) options.relay_dialer = overlay::proxy_dialer(*proxy.proxy);
  // options.relay_tls stays empty: relays are verified against the operating
  // system's trust store and nothing else.
  return options;
}

// The key is held by reference and read only once the coroutine runs, so it must stay alive until
// then.
awaitable<Result<std::shared_ptr<overlay::Endpoint>>> start_bridge_endpoint(const SecretKey& key,
                                                                           overlay::EndpointOptions options) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await overlay::start_endpoint(ex, key.seed(), std::move(options));
}

}  // namespace quorvels
