/*
 * Starts an overlay endpoint from the key's seed on the calling coroutine's executor, after
 * logging each warning that reading the proxy environment produced.
 */
#include "host/endpoint_setup.hpp"

#include "host/proxy_env.hpp"
#include "platform/log.hpp"

namespace quorvels {

awaitable<Result<std::shared_ptr<overlay::Endpoint>>> endpoint(const SecretKey& key) {
  overlay::EndpointOptions options;
  ProxyChoice proxy = proxy_from_process_env();
  for (const auto& warning : proxy.warnings) logger("overlay")->warn("{}", warning);
  auto ex = co_await asio::this_coro::executor;
  co_return co_await overlay::start_endpoint(ex, key.seed(), std::move(options));
}

}  // namespace quorvels
