#include "overlay/directory/directory_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "overlay/directory/dns_lookup.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace quorvels::overlay {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view DIRECTORY_LOG = "quorvels_remote::directory";
// How often the publish loop looks at the endpoint's address.
constexpr auto CHECK_PERIOD = 500ms;
// Pauses before publishing again to a relay that failed: doubling between these.
constexpr int64_t RETRY_MIN_MS = 1000;
constexpr int64_t RETRY_MAX_MS = 60000;

// What a record says, without its time stamp: publishing again is due when
// this changes.
std::string content_of(const relayproto::AddressRecord& r) {
  std::string out = r.home_relay;
  for (const auto& a : r.direct_addrs) out += " " + a.to_string();
  return out;
}

// What one attempt of a dial came to. Arm 1 dials the given address, arm 2
// the directory's; arm 2 has no result when the directory offered nothing new.
struct ArmResult {
  int arm = 0;
  std::optional<Result<std::shared_ptr<Connection>>> result;
};

using ArmChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ArmResult)>;

// The attempts of one dial. Arms run on `strand`, where their cancellation
// signals are emitted; they report on `channel`, which holds every report
// without blocking, so an arm never waits for a reader that has left.
struct DialRace {
  explicit DialRace(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), channel(ex, 4) {}
  asio::strand<asio::any_io_executor> strand;
  ArmChannel channel;
  std::array<asio::cancellation_signal, 2> cancel;

  // Ends whichever arms still run (a connection they made is closed).
  void cancel_all(const std::shared_ptr<DialRace>& self) {
    asio::post(strand, [self] {
      for (auto& c : self->cancel) c.emit(asio::cancellation_type::terminal);
    });
  }
};

void start_arm(const std::shared_ptr<DialRace>& race, int arm, asio::awaitable<ArmResult> task) {
  auto index = static_cast<size_t>(arm - 1);
  auto body = [](std::shared_ptr<DialRace> r, asio::awaitable<ArmResult> t) -> asio::awaitable<void> {
    ArmResult out = co_await std::move(t);
    r->channel.try_send(boost::system::error_code{}, std::move(out));
  };
  asio::co_spawn(race->strand, body(race, std::move(task)),
                 asio::bind_cancellation_slot(race->cancel[index].slot(), [race, arm](std::exception_ptr e) {
                   if (!e) return;
                   // Cancelled or failed without a report: report that, so the
                   // dial never waits for this arm in vain.
                   ArmResult out;
                   out.arm = arm;
                   out.result = Result<std::shared_ptr<Connection>>(Error("dial attempt ended"));
                   race->channel.try_send(boost::system::error_code{}, std::move(out));
                 }));
}

asio::awaitable<ArmResult> given_arm(DirectoryClient::DialOnce dial_once, EndpointAddr addr) {
  ArmResult out;
  out.arm = 1;
  out.result = co_await dial_once(std::move(addr));
  co_return out;
}

asio::awaitable<ArmResult> directory_arm(std::shared_ptr<DirectoryClient> client, DirectoryClient::DialOnce dial_once,
                                         EndpointAddr addr) {
  ArmResult out;
  out.arm = 2;
  auto log = logger(DIRECTORY_LOG);
  auto record = co_await client->lookup(addr.id, addr);
  if (!record) {
    log->debug("no address record found peer={}", addr.id.to_text());
    co_return out;
  }
  auto retry = retry_addr(addr, *record);
  if (!retry) {
    log->debug("address record adds nothing to the dialled address peer={}", addr.id.to_text());
    co_return out;
  }
  log->info("dialling the address from the directory peer={} relay={} direct={}", addr.id.to_text(),
            record->home_relay.empty() ? "(none)" : record->home_relay, record->direct_addrs.size());
  out.result = co_await dial_once(std::move(*retry));
  co_return out;
}

// Whether an early failure of the given address may be cured by a newer
// one: nothing usable in it, or someone else answering there. A peer that
// answered and refused (an unknown protocol, a close) is not looked up.
bool worth_a_lookup(const Error& error) {
  return error.kind() == ErrorKind::unreachable || error.kind() == ErrorKind::wrong_peer;
}

// One relay's answer to a lookup, or DNS's (which may hold several).
struct LookupAnswer {
  std::vector<std::vector<uint8_t>> records;
};
using LookupChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LookupAnswer)>;

}  // namespace

// --- Pure policy. ---

relayproto::AddressRecord record_for(const EndpointAddr& addr, uint64_t timestamp_ms) {
  relayproto::AddressRecord r;
  r.id = addr.id;
  r.timestamp_ms = timestamp_ms;
  for (const auto& url : addr.relay_urls()) {
    if (url.url.size() <= relayproto::MAX_RECORD_RELAY_URL) {
      r.home_relay = url.url;
      break;
    }
  }
  for (const auto& a : addr.direct_addrs()) {
    if (r.direct_addrs.size() == relayproto::MAX_RECORD_DIRECT_ADDRS) break;
    if (a.port != 0) r.direct_addrs.push_back(a);
  }
  return r;
}

std::vector<std::string> lookup_relays(const std::vector<std::string>& listed, const EndpointAddr& dialled) {
  std::vector<std::string> out;
  auto add = [&](std::string_view url) {
    auto normal = normalise_relay_url(url);
    if (normal && std::find(out.begin(), out.end(), *normal) == out.end()) out.push_back(*normal);
  };
  for (const auto& url : dialled.relay_urls()) add(url.url);
  for (const auto& url : listed) add(url);
  return out;
}

std::optional<relayproto::AddressRecord> freshest_record(const std::vector<std::vector<uint8_t>>& answers,
                                                    const EndpointId& id, uint64_t now_ms) {
  std::optional<relayproto::AddressRecord> best;
  for (const auto& bytes : answers) {
    auto checked = relayproto::check_address_record(bytes, id, now_ms);
    if (!checked.ok()) continue;
    if (!best || checked.record.timestamp_ms > best->timestamp_ms) best = std::move(checked.record);
  }
  return best;
}

std::optional<EndpointAddr> retry_addr(const EndpointAddr& dialled, const relayproto::AddressRecord& record) {
  if (record.id != dialled.id) return std::nullopt;
  EndpointAddr fresh = record.to_endpoint_addr();
  for (const auto& a : fresh.addrs) {
    if (!dialled.addrs.contains(a)) return fresh;
  }
  return std::nullopt;
}

// --- DirectoryClient. ---

DirectoryClient::DirectoryClient(asio::any_io_executor executor, const std::array<uint8_t, 32>& secret_seed,
                                 const EndpointOptions& options, AddressSource source)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      seed_(secret_seed),
      id_(public_key_of(secret_seed)),
      dialer_(options.relay_dialer),
      tls_(options.relay_tls),
      request_timeout_(options.relay_connect_timeout),
      lookup_after_(options.directory_lookup_after),
      republish_(options.directory_republish),
      source_(std::move(source)),
      clock_(options.clock),
      timer_(strand_, clock_) {
  if (!options.dns_zone.empty()) {
    DnsResolverOptions dns;
    dns.servers = options.dns_servers;
    auto resolver = DnsResolver::make(executor, dns);
    if (resolver) {
      dns_ = std::move(*resolver);
      dns_zone_ = options.dns_zone;
    } else {
      logger(DIRECTORY_LOG)->warn("no DNS lookups error={}", resolver.error().message());
    }
  }
  for (const auto& url : options.relays) {
    auto normal = normalise_relay_url(url);
    if (normal && std::find(relays_.begin(), relays_.end(), *normal) == relays_.end()) relays_.push_back(*normal);
  }
}

DirectoryClient::~DirectoryClient() = default;

overlay::DirectoryRequestOptions DirectoryClient::request_options() const {
  overlay::DirectoryRequestOptions o;
  o.dial = dialer_;
  o.tls = tls_;
  o.timeout = request_timeout_;
  o.clock = clock_;
  return o;
}

void DirectoryClient::start() {
  if (relays_.empty()) return;
  auto self = shared_from_this();
  asio::co_spawn(strand_, publish_loop(),
                 asio::bind_cancellation_slot(stop_.slot(), [self](std::exception_ptr e) {
                   if (!e || self->closed_) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& failure) {
                     logger(DIRECTORY_LOG)->error("address publishing stopped error={}", failure.what());
                   } catch (...) {
                     logger(DIRECTORY_LOG)->error("address publishing stopped");
                   }
                 }));
}

void DirectoryClient::relay_logged_in(const std::string& relay_url) {
  auto url = normalise_relay_url(relay_url);
  if (!url) return;
  asio::post(strand_, [self = shared_from_this(), url = std::move(*url)] {
    auto it = self->state_.find(url);
    if (self->closed_ || it == self->state_.end()) return;
    it->second.refresh_at_ms = 0;
    it->second.retry_at_ms = 0;
  });
}

void DirectoryClient::close() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    self->timer_.cancel();
    if (self->dns_) self->dns_->cancel();
    self->stop_.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> DirectoryClient::publish_loop() {
  auto self = shared_from_this();
  while (!closed_) {
    co_await publish_round();
    if (closed_) break;
    timer_.expires_after(CHECK_PERIOD);
    auto [ec] = co_await timer_.async_wait(as_value);
    (void)ec;
  }
}

asio::awaitable<void> DirectoryClient::publish_round() {
  auto addr = source_ ? source_() : std::nullopt;
  if (!addr) co_return;
  relayproto::AddressRecord record = record_for(*addr, 0);
  if (record.home_relay.empty()) co_return;  // not online yet: nothing worth publishing
  const std::string content = content_of(record);

  std::vector<std::string> targets;
  if (auto home = normalise_relay_url(record.home_relay)) targets.push_back(*home);
  for (const auto& url : relays_) {
    if (std::find(targets.begin(), targets.end(), url) == targets.end()) targets.push_back(url);
  }

  std::optional<std::vector<uint8_t>> signed_bytes;
  auto log = logger(DIRECTORY_LOG);
  for (const auto& url : targets) {
    if (closed_) co_return;
    const int64_t now = clock_.now_ms();
    RelayState& st = state_[url];
    const bool due = st.content != content || now >= st.refresh_at_ms;
    if (!due || now < st.retry_at_ms) continue;
    if (!signed_bytes) {
      record.timestamp_ms = std::max(clock_.wall_ms(), last_timestamp_ms_ + 1);
      last_timestamp_ms_ = record.timestamp_ms;
      auto bytes = relayproto::sign_address_record(record, seed_);
      if (!bytes) {
        log->warn("cannot sign the address record error={}", bytes.error().message());
        co_return;
      }
      signed_bytes = std::move(*bytes);
    }
    Status published = co_await overlay::publish_record(url, id_, *signed_bytes, request_options());
    // The loop may have been closed while the request ran; `st` still lives
    // in state_ (never erased).
    if (published) {
      st.content = content;
      st.refresh_at_ms = clock_.now_ms() + republish_.count();
      st.retry_at_ms = 0;
      st.failures = 0;
      log->debug("address record published relay={} id={} content={}", url, id_.to_text(), content);
    } else {
      ++st.failures;
      const int64_t pause = std::min(RETRY_MAX_MS, RETRY_MIN_MS << std::min(st.failures - 1, 6));
      st.retry_at_ms = clock_.now_ms() + pause;
      const auto& chain = published.error().chain();
      log->info("address record not published relay={} id={} error={}", url, id_.to_text(),
                chain.size() > 1 ? chain[1] : chain[0]);
    }
  }
}

asio::awaitable<std::optional<relayproto::AddressRecord>> DirectoryClient::lookup(const EndpointId& id,
                                                                           const EndpointAddr& dialled) {
  auto self = shared_from_this();
  const auto relays = lookup_relays(relays_, dialled);
  const size_t asked = relays.size() + (dns_ ? 1 : 0);
  if (asked == 0) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<LookupChannel>(ex, asked);
  if (dns_) {
    auto ask_dns = [](std::shared_ptr<LookupChannel> ch, std::shared_ptr<DnsResolver> dns, std::string zone,
                      EndpointId peer) -> asio::awaitable<void> {
      LookupAnswer answer;
      answer.records = co_await lookup_dns_records(std::move(dns), std::move(zone), peer);
      ch->try_send(boost::system::error_code{}, std::move(answer));
    };
    asio::co_spawn(ex, ask_dns(channel, dns_, dns_zone_, id), [channel](std::exception_ptr e) {
      if (e) channel->try_send(boost::system::error_code{}, LookupAnswer{});
    });
  }
  const auto options = request_options();
  // Relays with an allow list show records only to listed endpoints; one
  // proof of our id serves every relay of this lookup.
  const std::string proof = relayproto::sign_lookup(seed_, id, clock_.wall_ms());
  for (const auto& url : relays) {
    auto ask = [](std::shared_ptr<LookupChannel> ch, std::string relay_url, EndpointId peer,
                  overlay::DirectoryRequestOptions opts, std::string asker_proof) -> asio::awaitable<void> {
      LookupAnswer answer;
      auto fetched = co_await overlay::fetch_record(relay_url, peer, opts, std::move(asker_proof));
      if (fetched) {
        if (*fetched) answer.records.push_back(std::move(**fetched));
      } else {
        logger(DIRECTORY_LOG)->debug("address lookup failed error={}", fetched.error().message());
      }
      ch->try_send(boost::system::error_code{}, std::move(answer));
    };
    asio::co_spawn(ex, ask(channel, url, id, options, proof), [channel](std::exception_ptr e) {
      if (e) channel->try_send(boost::system::error_code{}, LookupAnswer{});
    });
  }
  std::vector<std::vector<uint8_t>> answers;
  for (size_t i = 0; i < asked; ++i) {
    LookupAnswer answer = co_await channel->async_receive(asio::use_awaitable);
    for (auto& record : answer.records) answers.push_back(std::move(record));
  }
  co_return freshest_record(answers, id, clock_.wall_ms());
}

asio::awaitable<Result<std::shared_ptr<Connection>>> DirectoryClient::dial(EndpointAddr addr, DialOnce dial_once) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<DialRace>(ex);
  start_arm(race, 1, given_arm(dial_once, addr));
  int running = 1;
  bool second_started = false;
  std::optional<Error> first_error;
  // The lookup's due time comes through the arms' channel as "arm 0": a
  // receive raced against a timer could be cancelled just as an arm's
  // result arrived, and that result would be lost with the dial waiting
  // for it for ever.
  ClockTimer lookup_timer(ex, clock_);
  lookup_timer.expires_after(lookup_after_);
  lookup_timer.async_wait([race](boost::system::error_code ec) {
    if (ec) return;
    ArmResult due;
    due.arm = 0;
    race->channel.try_send(boost::system::error_code{}, std::move(due));
  });
  for (;;) {
    ArmResult got = co_await race->channel.async_receive(asio::use_awaitable);
    if (got.arm == 0) {
      if (!second_started) {
        second_started = true;
        ++running;
        start_arm(race, 2, directory_arm(self, dial_once, addr));
      }
      continue;
    }
    --running;
    if (got.result && got.result->ok()) {
      race->cancel_all(race);
      co_return std::move(*got.result);
    }
    if (got.arm == 1 && got.result) first_error = got.result->error();
    if (!second_started && first_error && worth_a_lookup(*first_error)) {
      // The given address failed before the lookup was due: look up now.
      second_started = true;
      ++running;
      start_arm(race, 2, directory_arm(self, dial_once, addr));
      continue;
    }
    if (running == 0) break;
  }
  if (first_error) co_return std::move(*first_error);
  co_return Error("dial failed");
}

}  // namespace quorvels::overlay
