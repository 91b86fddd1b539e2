// A new connection's way in: TLS when configured, then HTTP/1.1 requests
// (/healthz, /metrics, the address directory under /v1/directory/) until one asks to upgrade to the relay protocol and
// the client logs in by signing a fresh challenge made out to this relay.
#pragma once

#include <optional>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "relay/link.hpp"
#include "relay/names.hpp"
#include "relaylink/link_stream.hpp"

namespace quorvels::relay {

// A client that proved its id.
struct Admitted {
  EndpointId id;
  // Bytes that arrived after the login frame: the start of the frame stream.
  std::vector<uint8_t> early;
};

// Serves the connection until it has logged in (the id) or is done with
// HTTP (nullopt). Directory requests use core.directory; counters go to
// core.metrics. Failures say what went wrong; a refused login has been
// told so with a Goodbye. A login must be signed for the request's Host,
// and `names` must say that Host names this relay. Not time-limited: the
// caller bounds it.
awaitable<Result<std::optional<Admitted>>> front_door(relaylink::LinkStream& stream, RelayCore& core, const RelayNames& names);

// Serves the separate metrics port (--metrics-listen): GET /metrics and
// /healthz over plain HTTP, nothing else, until the client hangs up.
awaitable<Status> metrics_door(relaylink::LinkStream& stream, RelayCore& core);

}  // namespace quorvels::relay
