// A dial that does not connect soon asks the directory where the peer is
// now: the given address and, once the lookup is due (or the given address
// failed in a way a newer one may cure), the directory's address race, and
// the first connection wins; the other attempt is ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "overlay/connection.hpp"
#include "overlay/directory/directory_client.hpp"
#include "overlay/endpoint.hpp"
#include "platform/error.hpp"

namespace quorvels::overlay {

// One dial attempt to exactly the given address.
using DialOnce = std::function<asio::awaitable<Result<std::shared_ptr<Connection>>>(EndpointAddr)>;

// Dials `addr` with `dial_once`, and with `directory`'s newer address of
// the peer when the given one does not connect within the directory's
// lookup_after. The error is the first attempt's when no attempt connects.
asio::awaitable<Result<std::shared_ptr<Connection>>> dial_with_lookup(std::shared_ptr<DirectoryClient> directory,
                                                                    EndpointAddr addr, DialOnce dial_once);

}  // namespace quorvels::overlay
