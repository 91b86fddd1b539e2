/*
 * Builds an overlay endpoint out of a TLS identity, UDP paths, relays, path discovery and an
 * address directory, then runs its dialling, accepting and shutdown. start_endpoint wires these
 * parts in dependency order into one shared EndpointCore, and Endpoint is the handle the
 * application holds on it. Endpoint's calls that touch the handler table, the connection lists or
 * the closed flag run on the core's strand, posted or awaited through on_strand. An incoming
 * connection is matched to a handler by its ALPN, an outgoing one goes from dial through the
 * directory's lookup to dial_once, and both take their route from Discovery.
 */
#include "overlay/endpoint.hpp"

#include <boost/asio/post.hpp>
#include <sodium.h>

#include <cstring>
#include <string_view>
#include <utility>

#include <ngtcp2/ngtcp2_crypto.h>

#include "overlay/base/log.hpp"
#include "overlay/dial_race.hpp"
#include "overlay/directory/directory_client.hpp"
#include "overlay/discovery/disco.hpp"
#include "overlay/endpoint_core.hpp"
#include "overlay/net/local_addrs.hpp"
#include "overlay/quic/connection_core.hpp"
#include "overlay/relaying/relay_paths.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"

namespace quorvels::overlay {

namespace {

constexpr std::string_view START_CONTEXT = "failed to start the quorvels overlay endpoint";
// Hashed under the secret key to give the stateless reset secret. Changing a byte of it changes
// that secret, so a restarted endpoint could no longer produce the reset tokens its earlier run
// handed out.
constexpr std::string_view RESET_LABEL = "quorvels overlay stateless reset";

// What the relay paths take of the endpoint's options.
RelayPathsOptions relay_paths_options(const EndpointOptions& o) {
  // Filled by position: the order here must match the field order of RelayPathsOptions, and two
  // swapped fields of the same type would still compile.
  return RelayPathsOptions{o.relays,          o.relay_dialer,    o.relay_tls,           o.relay_connect_timeout,
                           o.relay_retry_min, o.relay_retry_max, o.relay_ping_interval, o.clock};
}

// What the directory takes of the endpoint's options.
DirectoryOptions directory_options(const EndpointOptions& o) {
  DirectoryOptions d;
  d.relays = o.relays;
  d.dialer = o.relay_dialer;
  d.tls = o.relay_tls;
  // The directory has no timeout option of its own; a change to the relay connect timeout changes
  // its requests too.
  d.request_timeout = o.relay_connect_timeout;
  d.lookup_after = o.directory_lookup_after;
  d.republish = o.directory_republish;
  d.dns_zone = o.dns_zone;
  d.dns_servers = o.dns_servers;
  d.clock = o.clock;
  return d;
}

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor app_executor, EndpointOptions opts)
    : app(std::move(app_executor)), strand(asio::make_strand(app)), options(std::move(opts)) {}

EndpointCore::~EndpointCore() {
  // The list is moved out first, so the loop runs over a local copy whatever end_with_endpoint
  // does to the member. After shut_down it is already empty and nothing happens here.
  auto conns = std::exchange(connections, {});
  for (const auto& c : conns) c->end_with_endpoint();
}

std::vector<SocketAddr> EndpointCore::local_addrs() const {
  return local_addrs_;
}

// Set once at start and again by Discovery after each rebind; Endpoint::addr() hands out what is
// stored here.
void EndpointCore::set_local_addrs(std::vector<SocketAddr> addrs) {
  local_addrs_ = std::move(addrs);
}

std::vector<std::string> EndpointCore::alpns() const {
  std::vector<std::string> out;
  for (const auto& [alpn, handler] : protocols) out.push_back(alpn);
  return out;
}

// Runs on the strand, and a second call returns at once, so close() followed by the handle's
// destructor is harmless. The flag is set before anything is torn down, so work queued behind this
// on the strand sees it and backs off.
void EndpointCore::shut_down() {
  if (closed) return;
  closed = true;
  protocols.clear();
  served.clear();
  // A copy, so that a connection leaving the list while it is closed does not invalidate the loops
  // below.
  auto conns = connections;
  for (const auto& c : conns) c->close(0, "endpoint closed");
  // A second pass, so every connection has been told to close before the first one is ended. The
  // paths are closed last, after everything that was built on them.
  for (const auto& c : conns) c->end_with_endpoint();
  connections.clear();
  if (disco) disco->close();
  if (directory) directory->close();
  if (relays) relays->close();
  paths->close();
}

void EndpointCore::make_connection_context() {
  // Takes the raw TLS pointer, the reset secret and the paths as they are at this moment, so all
  // three must be set before this call, and the TLS identity must outlive the context.
  connection_context_.emplace(ConnectionContext{app, strand, logger(LOG_QUIC), options.clock, options.handshake_timeout,
                                                options.idle_timeout, options.keep_alive, tls.get(), reset_secret,
                                                paths});
}

void EndpointCore::on_accepted(const std::shared_ptr<ConnectionCore>& conn) {
  // A connection can arrive after the endpoint closed or after its handler was removed; it is then
  // closed here and never enters `served`.
  auto it = protocols.find(conn->alpn());
  if (closed || it == protocols.end()) {
    conn->close(0, "no handler for this protocol");
    return;
  }
  served.push_back(conn);
  // `served` holds weak pointers, so finished connections leave dead entries behind. Sweeping at
  // each accept keeps the list from growing with every connection ever served.
  std::erase_if(served, [](const auto& w) { return w.expired(); });
  // The peer is known now: its connections follow the path discovery finds.
  if (auto route = disco->on_accepted(conn->remote_id(), conn->path().confirmed())) conn->follow(route);
  auto handle = Connection::wrap(conn);
  spawn_on_own_strand(app, it->second(std::move(handle)), "overlay protocol handler");
}

// --- Endpoint. ---

asio::awaitable<Result<std::shared_ptr<Endpoint>>> start_endpoint(asio::any_io_executor executor,
                                                                  const std::array<uint8_t, 32>& secret_key,
                                                                  EndpointOptions options) {
  // sodium_init returns 1 when the library was initialised before, so only a negative result is a
  // failure.
  if (sodium_init() < 0) co_return Error("libsodium failed to initialise").context(std::string(START_CONTEXT));
  auto core = std::make_shared<EndpointCore>(executor, std::move(options));
  core->log = logger(LOG_ENDPOINT);
  auto tls = TlsIdentity::create(secret_key);
  if (!tls) co_return std::move(tls).error().context(std::string(START_CONTEXT));
  core->tls = std::move(*tls);
  // A keyed hash, with the label as message and the secret key as key: the same identity gets the
  // same reset secret after a restart, without storing it.
  crypto_generichash(core->reset_secret.data(), core->reset_secret.size(),
                     reinterpret_cast<const unsigned char*>(RESET_LABEL.data()), RESET_LABEL.size(),
                     secret_key.data(), secret_key.size());

  std::vector<SocketAddr> binds = core->options.bind_addrs;
  // Without explicit addresses, one IPv4 and one IPv6 wildcard address are bound, both with the
  // configured port.
  if (binds.empty()) {
    binds.push_back(SocketAddr::v4_addr({0, 0, 0, 0}, core->options.port));
    binds.push_back(SocketAddr::v6_addr({}, core->options.port));
  }
  auto paths = PathLayer::bind(core->strand, binds);
  if (!paths) co_return std::move(paths).error().context(std::string(START_CONTEXT));
  core->paths = std::move(*paths);
  core->paths->set_clock(core->options.clock);
  if (!core->options.gso) core->paths->disable_gso();
  if (core->options.wrap_writer) {
    core->paths->set_writer(core->options.wrap_writer(core->paths->socket_writer(), core->strand));
  }
  // Must come before Discovery is made, which takes these addresses as its starting list to
  // compare later polls against.
  core->set_local_addrs(reachable_addrs(core->paths->bound()));
  core->make_connection_context();
  core->relays = std::make_shared<RelayPaths>(core->strand, core->paths, secret_key, relay_paths_options(core->options));
  // The core owns Discovery, and Discovery keeps the callback; a shared pointer in it would form a
  // cycle and the core would never be freed.
  std::weak_ptr<EndpointCore> weak_core = core;
  core->disco = std::make_shared<Discovery>(
      core->strand, core->paths, core->relays, secret_key, core->tls->id(), core->options.path_timings,
      core->local_addrs(), [weak_core](const std::vector<SocketAddr>& addrs) {
        if (auto c = weak_core.lock()) c->set_local_addrs(addrs);
      },
      core->options.clock);
  // Discovery holds the relays and the relays keep these observers, so they too get a weak pointer
  // to avoid a cycle.
  std::weak_ptr<Discovery> weak_disco = core->disco;
  core->relays->set_source_observer([weak_disco](const EndpointId& peer, const SocketAddr& relay_path) {
    if (auto d = weak_disco.lock()) d->on_relay_source(peer, relay_path);
  });
  core->relays->set_link_observer(
      [weak_disco, weak_core](const std::string& relay_url, bool up, const std::optional<EndpointId>& peer) {
        if (auto d = weak_disco.lock()) d->on_relay_link(relay_url, up, peer);
        // A relay that took our login anew may have restarted and lost our
        // record: it gets it again now, not at the next refresh.
        auto c = weak_core.lock();
        if (up && !peer && c && c->directory) c->directory->relay_logged_in(relay_url);
      });
  auto endpoint = std::shared_ptr<Endpoint>(new Endpoint(core));
  // The directory must not keep the handle alive: with a shared pointer here, dropping the last
  // outside reference would not run ~Endpoint, and so not shut anything down. Once the handle is
  // gone the callback returns nothing.
  std::weak_ptr<Endpoint> weak_endpoint = endpoint;
  auto current = [weak_endpoint]() -> std::optional<EndpointAddr> {
    auto ep = weak_endpoint.lock();
    return ep ? std::optional<EndpointAddr>(ep->addr()) : std::nullopt;
  };
  // Made before the relay links start, which tell it of their logins.
  core->directory =
      std::make_shared<DirectoryClient>(core->app, secret_key, directory_options(core->options), std::move(current));

  // Packets are let in last, once relays and discovery have started. The closure holds the core,
  // so it survives until this has run.
  asio::post(core->strand, [core] {
    core->relays->start();
    core->disco->start();
    std::weak_ptr<EndpointCore> weak = core;
    core->paths->start([weak](UdpSocket* socket, const SocketAddr& from, std::span<uint8_t> packet,
                              const ngtcp2_version_cid& vc, int rv) {
      if (auto c = weak.lock()) c->on_unrouted(socket, from, packet, vc, rv);
    });
  });
  std::string where;
  for (const auto& a : core->paths->bound()) where += (where.empty() ? "" : ",") + a.to_string();
  core->log->info("overlay endpoint started id={} bound={}", core->tls->id().to_text(), where);
  core->directory->start();
  co_return endpoint;
}

// The handle may be dropped on any thread, so the teardown is posted to the strand; the captured
// core stays alive until it is done.
Endpoint::~Endpoint() {
  asio::post(core_->strand, [core = core_] { core->shut_down(); });
}

const EndpointId& Endpoint::id() const { return core_->tls->id(); }

EndpointAddr Endpoint::addr() const {
  EndpointAddr a;
  a.id = id();
  if (auto home = core_->relays->home_url()) a.addrs.insert(RelayUrl{*home});
  for (const auto& s : core_->local_addrs()) a.addrs.insert(s);
  for (const auto& s : core_->relays->reflexive_addrs()) a.addrs.insert(s);
  return a;
}

std::optional<std::string> Endpoint::home_relay() const { return core_->relays->home_url(); }

const Clock& Endpoint::clock() const { return core_->options.clock; }

std::optional<Error> Endpoint::relay_refusal() const { return core_->relays->refusal(); }

std::vector<std::pair<std::string, std::string>> Endpoint::relay_errors() const {
  return core_->relays->link_errors();
}

std::vector<SocketAddr> Endpoint::reflexive_addrs() const { return core_->relays->reflexive_addrs(); }

std::vector<SocketAddr> Endpoint::bound_addrs() const { return core_->paths->bound(); }

asio::awaitable<Status> Endpoint::wait_online() {
  // The coroutine keeps its own reference to the core, so it may still be suspended when the
  // Endpoint is destroyed. The other awaitable calls do the same.
  auto core = core_;
  auto start = [core](Waiter<Status> w) { core->relays->wait_online(std::move(w)); };
  co_return co_await on_strand<Status>(core->strand, std::move(start));
}

asio::awaitable<std::optional<SocketAddr>> Endpoint::current_path(EndpointId peer) {
  auto core = core_;
  auto ask = [core, peer](Waiter<std::optional<SocketAddr>> w) {
    w.complete(core->closed ? std::nullopt : core->disco->chosen_path(peer));
  };
  co_return co_await on_strand<std::optional<SocketAddr>>(core->strand, std::move(ask));
}

void Endpoint::network_changed(bool new_ports) {
  asio::post(core_->strand, [core = core_, new_ports] {
    // The flag is inverted into keep_ports. With kept ports, Discovery ignores a call within one
    // second of the last rebind, for example one 400 ms later; a request for new ports passes that
    // limit and rebinds.
    if (!core->closed) core->disco->on_network_change("told by the application", !new_ports);
  });
}

void Endpoint::disable_gso() {
  asio::post(core_->strand, [core = core_] { core->paths->disable_gso(); });
}

// Returns before the handler is registered. A connection accepted before the posted step runs
// finds no handler and is closed. Serving the same ALPN again replaces the handler for later
// connections; those already running keep theirs.
void Endpoint::serve(std::string alpn, ConnectionHandler handler) {
  asio::post(core_->strand, [core = core_, alpn = std::move(alpn), handler = std::move(handler)]() mutable {
    if (core->closed) return;
    core->protocols[std::move(alpn)] = std::move(handler);
  });
}

// Stops serving but leaves the endpoint open: handlers are dropped and accepted connections
// closed, while dialled ones, which are not in `served`, carry on. serve() can register handlers
// again afterwards.
asio::awaitable<void> Endpoint::shutdown_router() {
  auto core = core_;
  auto start = [core](Waiter<Status> w) {
    core->protocols.clear();
    auto served = std::move(core->served);
    // A moved-from vector has no guaranteed content, so it is cleared explicitly.
    core->served.clear();
    for (const auto& weak : served) {
      if (auto c = weak.lock()) c->close(0, "router shut down");
    }
    w.complete(Status{});
  };
  co_await on_strand<Status>(core->strand, std::move(start));
}

static asio::awaitable<Result<std::shared_ptr<Connection>>> dial_once(std::shared_ptr<EndpointCore> core,
                                                                      EndpointAddr addr, std::string alpn);

asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::dial(EndpointAddr addr, std::string alpn) {
  auto core = core_;
  // The address directory adds a second attempt when the given address stalls.
  DialOnce once = [core, alpn](EndpointAddr a) { return dial_once(core, std::move(a), alpn); };
  co_return co_await dial_with_lookup(core->directory, std::move(addr), std::move(once));
}

// One attempt to reach exactly `addr`.
static asio::awaitable<Result<std::shared_ptr<Connection>>> dial_once(std::shared_ptr<EndpointCore> core,
                                                                      EndpointAddr addr, std::string alpn) {
  const std::string context = "failed to dial " + addr.id.to_text();
  // Lambdas are named before co_await: GCC 12 destroys a lambda temporary
  // inside a co_await expression twice.
  auto create = [core, addr, alpn](Waiter<Result<std::shared_ptr<ConnectionCore>>> w) {
        if (core->closed) {
          w.complete(Error("the endpoint is closed"));
          return;
        }
        std::vector<SocketAddr> candidates;
        for (const auto& a : addr.direct_addrs()) {
          // Addresses of a family without a bound socket are dropped, as nothing here could send
          // to them.
          if (core->paths->has_family(a.v6)) candidates.push_back(a);
        }
        // Copied before the relay path joins `candidates`, because Discovery takes direct
        // addresses and relay path separately. With one IPv4 and one IPv6 address, no IPv6 socket
        // and a usable relay, `direct` has one entry and `candidates` two.
        const std::vector<SocketAddr> direct = candidates;
        // The first flight also goes through the peer's relay: whichever
        // path answers first carries the connection.
        std::optional<SocketAddr> relay_path;
        for (const auto& relay : addr.relay_urls()) {
          if (auto through = core->relays->path_through(relay.url, addr.id)) {
            relay_path = through;
            candidates.push_back(*through);
            break;
          }
        }
        // Reached when every direct address was filtered out and no relay gave a path; the error
        // kind lets callers tell this from a failed handshake.
        if (candidates.empty()) {
          w.complete(Error("the endpoint address has no direct address reachable from here and no usable relay")
                         .with_kind(ErrorKind::unreachable));
          return;
        }
        // Once the handshake settles, path discovery steers the connection.
        auto route = core->disco->on_dial(addr.id, direct, relay_path);
        w.complete(ConnectionCore::dial(*core, PeerPath::dialled(std::move(candidates), std::move(route)), addr.id,
                                        alpn));
      };
  auto created = co_await on_strand<Result<std::shared_ptr<ConnectionCore>>>(core->strand, std::move(create));
  if (!created) co_return std::move(created).error().context(context);
  // The handle exists from here on: a dial abandoned midway closes the connection.
  auto conn = Connection::wrap(*created);
  auto conn_core = *created;
  auto wait = [conn_core](Waiter<Status> w) { conn_core->wait_established(std::move(w)); };
  Status st = co_await on_strand<Status>(core->strand, std::move(wait));
  // Returning here drops `conn`, the handle made above, so a connection whose handshake failed is
  // not left behind.
  if (!st) co_return std::move(st).error().context(context);
  // The peer knows us now: both sides look for direct paths.
  asio::post(core->strand, [core, id = addr.id] {
    // Checked again, since the endpoint may have shut down between the handshake and this posted
    // step.
    if (!core->closed) core->disco->on_established(id);
  });
  co_return conn;
}

// Does the same teardown as the destructor, but the caller can wait until it has run.
asio::awaitable<void> Endpoint::close() {
  auto core = core_;
  auto start = [core](Waiter<Status> w) {
    core->shut_down();
    w.complete(Status{});
  };
  co_await on_strand<Status>(core->strand, std::move(start));
}

}  // namespace quorvels::overlay
