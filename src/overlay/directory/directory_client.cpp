/*
 * Publishes this endpoint's signed address record to relays and gathers other peers' records from
 * relays and DNS. A loop on the client's strand compares the current address with what each relay
 * last accepted and sends the record where it changed, where the refresh is due or where a retry
 * may start. The loop and the handlers posted by other members share the per-relay state and the
 * closed flag on that strand, without a lock. A lookup runs on its caller's executor instead: it
 * starts one task per source, collects one report from each over a channel, then picks the newest
 * record that passes the check.
 */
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

#include "overlay/base/log.hpp"
#include "overlay/directory/dns_lookup.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace quorvels::overlay {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// How often the publish loop looks at the endpoint's address.
constexpr auto CHECK_PERIOD = 500ms;
// Pauses before publishing again to a relay that failed: doubling between these.
constexpr int64_t RETRY_MIN_MS = 1000;
constexpr int64_t RETRY_MAX_MS = 60000;

// What a record says, without its time stamp: publishing again is due when
// this changes.
std::string content_of(const relayproto::AddressRecord& r) {
  // The comparison is on this text, so the same addresses in another order count as a change.
  std::string out = r.home_relay;
  for (const auto& a : r.direct_addrs) out += " " + a.to_string();
  return out;
}

// One relay's answer to a lookup, or DNS's (which may hold several).
struct LookupAnswer {
  // Raw bytes as received; they stay unchecked until freshest_record judges them.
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
    // An overlong URL is passed over for the next one. If none fits, home_relay stays empty and
    // publish_round sends nothing.
    if (url.url.size() <= relayproto::MAX_RECORD_RELAY_URL) {
      r.home_relay = url.url;
      break;
    }
  }
  for (const auto& a : addr.direct_addrs()) {
    if (r.direct_addrs.size() == relayproto::MAX_RECORD_DIRECT_ADDRS) break;
    // Addresses with port 0 are dropped here and so do not use up the limit.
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
  // The dialled address's relays go first, and a listed relay equal to one of them after
  // normalising is not asked twice.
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
    // Strictly newer wins, so of two valid records with the same time stamp the earlier in the
    // list is kept.
    if (!best || checked.record.timestamp_ms > best->timestamp_ms) best = std::move(checked.record);
  }
  return best;
}

std::optional<EndpointAddr> retry_addr(const EndpointAddr& dialled, const relayproto::AddressRecord& record) {
  if (record.id != dialled.id) return std::nullopt;
  EndpointAddr fresh = record.to_endpoint_addr();
  for (const auto& a : fresh.addrs) {
    // One new address is enough to return the whole record, known addresses included: dialled {A}
    // with record {A, B} gives both, while dialled {A, B} with record {A} gives nothing.
    if (!dialled.addrs.contains(a)) return fresh;
  }
  return std::nullopt;
}

// --- DirectoryClient. ---

DirectoryClient::DirectoryClient(asio::any_io_executor executor, const std::array<uint8_t, 32>& secret_seed,
                                 const DirectoryOptions& options, AddressSource source)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      seed_(secret_seed),
      id_(public_key_of(secret_seed)),
      dialer_(options.dialer),
      tls_(options.tls),
      request_timeout_(options.request_timeout),
      lookup_after_(options.lookup_after),
      republish_(options.republish),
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
      // A resolver that cannot be made is not fatal: dns_ stays null and lookups ask the relays
      // only.
      logger(LOG_DIRECTORY)->warn("no DNS lookups error={}", resolver.error().message());
    }
  }
  for (const auto& url : options.relays) {
    // Stored in normal form because publish_round compares these with the home relay and uses them
    // as keys of state_.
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
  // With an empty list no loop runs, so the record does not go to the home relay either.
  if (relays_.empty()) return;
  auto self = shared_from_this();
  asio::co_spawn(strand_, publish_loop(),
                 asio::bind_cancellation_slot(stop_.slot(), [self](std::exception_ptr e) {
                   // Closing ends the loop by cancellation, so an exception that arrives after it
                   // is expected and not logged.
                   if (!e || self->closed_) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& failure) {
                     logger(LOG_DIRECTORY)->error("address publishing stopped error={}", failure.what());
                   } catch (...) {
                     logger(LOG_DIRECTORY)->error("address publishing stopped");
                   }
                 }));
}

void DirectoryClient::relay_logged_in(const std::string& relay_url) {
  auto url = normalise_relay_url(relay_url);
  if (!url) return;
  asio::post(strand_, [self = shared_from_this(), url = std::move(*url)] {
    auto it = self->state_.find(url);
    // A relay without an entry has not been tried yet; its first entry starts with empty content
    // and is due anyway.
    if (self->closed_ || it == self->state_.end()) return;
    // Zero makes the refresh due at once, and the zero below lifts any back-off that would still
    // hold it back.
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
    // Emitted on the strand the loop runs on, as a cancellation signal must not be used from two
    // threads at once.
    self->stop_.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> DirectoryClient::publish_loop() {
  auto self = shared_from_this();
  while (!closed_) {
    co_await publish_round();
    // A close during the round found no timer wait to cancel, so without this check the loop would
    // sleep one more period before it ended.
    if (closed_) break;
    timer_.expires_after(CHECK_PERIOD);
    // The cancelled wait comes back as a value, not an exception, and the loop condition then
    // decides whether to go on.
    auto [ec] = co_await timer_.async_wait(as_value);
    (void)ec;
  }
}

asio::awaitable<void> DirectoryClient::publish_round() {
  auto addr = source_ ? source_() : std::nullopt;
  if (!addr) co_return;
  // The time stamp stays 0 until some relay is due; the content text does not include it.
  relayproto::AddressRecord record = record_for(*addr, 0);
  if (record.home_relay.empty()) co_return;  // not online yet: nothing worth publishing
  const std::string content = content_of(record);

  std::vector<std::string> targets;
  if (auto home = normalise_relay_url(record.home_relay)) targets.push_back(*home);
  for (const auto& url : relays_) {
    if (std::find(targets.begin(), targets.end(), url) == targets.end()) targets.push_back(url);
  }

  std::optional<std::vector<uint8_t>> signed_bytes;
  auto log = logger(LOG_DIRECTORY);
  for (const auto& url : targets) {
    if (closed_) co_return;
    const int64_t now = clock_.now_ms();
    RelayState& st = state_[url];
    const bool due = st.content != content || now >= st.refresh_at_ms;
    // Back-off also holds for changed content: a relay that just failed is not tried sooner
    // because the address moved.
    if (!due || now < st.retry_at_ms) continue;
    // Signed at most once a round, on first need, so the relays served in this round get identical
    // bytes.
    if (!signed_bytes) {
      // Keeps time stamps strictly rising when the wall clock stands still or steps back, since
      // lookups prefer the newest: after 5000, a clock reading of 4000 gives 5001.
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
      // Failures 1, 2 and 3 wait 1000, 2000 and 4000 ms, the sixth 32000; from the seventh the
      // shift stays at 6, and its 64000 is cut to 60000.
      const int64_t pause = std::min(RETRY_MAX_MS, RETRY_MIN_MS << std::min(st.failures - 1, 6));
      st.retry_at_ms = clock_.now_ms() + pause;
      const auto& chain = published.error().chain();
      log->info("address record not published relay={} id={} error={}", url, id_.to_text(),
                chain.size() > 1 ? chain[1] : chain[0]);
    }
  }
}

// Both parameters are references that the coroutine may use after it suspends, so the caller must
// keep them alive until the lookup completes.
asio::awaitable<std::optional<relayproto::AddressRecord>> DirectoryClient::lookup(const EndpointId& id,
                                                                           const EndpointAddr& dialled) {
  auto self = shared_from_this();
  const auto relays = lookup_relays(relays_, dialled);
  const size_t asked = relays.size() + (dns_ ? 1 : 0);
  if (asked == 0) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  // There is room for one report per source, so try_send finds space even when nobody is reading.
  // The tasks share ownership of the channel and can still report after the lookup's own frame is
  // gone.
  auto channel = std::make_shared<LookupChannel>(ex, asked);
  if (dns_) {
    // The lambda captures nothing and takes all it needs by value: its coroutine outlives the
    // lambda object, so captures would dangle after the first suspension.
    auto ask_dns = [](std::shared_ptr<LookupChannel> ch, std::shared_ptr<DnsResolver> dns, std::string zone,
                      EndpointId peer) -> asio::awaitable<void> {
      LookupAnswer answer;
      answer.records = co_await lookup_dns_records(std::move(dns), std::move(zone), peer);
      ch->try_send(boost::system::error_code{}, std::move(answer));
    };
    asio::co_spawn(ex, ask_dns(channel, dns_, dns_zone_, id), [channel](std::exception_ptr e) {
      // A task that threw has sent no answer; the empty one keeps the count right, or the receive
      // loop below would wait for ever.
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
        // A relay without a record and a failed request both end as an empty answer, so neither
        // stops the lookup.
        if (*fetched) answer.records.push_back(std::move(**fetched));
      } else {
        logger(LOG_DIRECTORY)->debug("address lookup failed error={}", fetched.error().message());
      }
      ch->try_send(boost::system::error_code{}, std::move(answer));
    };
    asio::co_spawn(ex, ask(channel, url, id, options, proof), [channel](std::exception_ptr e) {
      if (e) channel->try_send(boost::system::error_code{}, LookupAnswer{});
    });
  }
  std::vector<std::vector<uint8_t>> answers;
  // Waits for every source and not just the first, because a slower one may hold a newer record.
  // The wait thus lasts as long as the slowest source.
  for (size_t i = 0; i < asked; ++i) {
    LookupAnswer answer = co_await channel->async_receive(asio::use_awaitable);
    for (auto& record : answer.records) answers.push_back(std::move(record));
  }
  co_return freshest_record(answers, id, clock_.wall_ms());
}


}  // namespace quorvels::overlay
