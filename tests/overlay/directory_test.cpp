// The address directory from the endpoint's side: the pure policy (what is
// published, whom to ask, which answer wins, when a second dial is worth it)
// in tables, then real endpoints and real quorvels-relay processes: a peer
// dialled at a stale address, or through a relay it does not use, is still
// reached because the directory says where it is now, also through a relay
// that shows records only to the endpoints on its allow list.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/detached.hpp>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "overlay/dial_race.hpp"
#include "overlay/directory/directory_client.hpp"
#include "support/fake_clock.hpp"
#include "support/overlay_fixture.hpp"
#include "support/relay_process.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;
using relayproto::AddressRecord;
using quorvels::test_support::RelayProcess;

// Calls the directory client's decision functions with fixed times and hand-made records, then
// runs endpoints against relay processes. In the tests that reach a peer, one endpoint publishes
// its signed record, a relay metric shows that the record arrived, and a second endpoint dials an
// address that does not lead to the first. That dial has to look the peer up and try again with
// what the record says. The wait for the metric must come before the dial, because a lookup made
// too early would find no record.
constexpr uint64_t NOW = 1'800'000'000'000;

SocketAddr v4(uint8_t last, uint16_t port) { return SocketAddr::v4_addr({192, 0, 2, last}, port); }

// The id is the public half of key_n, so the record must later be signed with the same key_n to
// count as this endpoint's own.
AddressRecord record_of(uint8_t key_n, uint64_t ts, std::string relay, std::vector<SocketAddr> direct) {
  AddressRecord r;
  r.id = public_key_of(key(key_n));
  r.timestamp_ms = ts;
  r.home_relay = std::move(relay);
  r.direct_addrs = std::move(direct);
  return r;
}

// Takes the result with value(), so callers must pass a record that can be signed, with the key_n
// that record_of was given.
std::vector<uint8_t> signed_record(const AddressRecord& r, uint8_t key_n) {
  return relayproto::sign_address_record(r, key(key_n)).value();
}

// --- Policy tables. ---

TEST(DirectoryPolicy, PublishedRecordHoldsTheHomeRelayAndAtMostTheAddressLimit) {
  EndpointAddr addr;
  addr.id = public_key_of(key(1));
  addr.addrs.insert(RelayUrl{"https://relay.example.net/"});
  // Runs to five past the limit. The ports differ, so the set keeps every address and record_for
  // has something to cut.
  for (uint16_t i = 1; i <= relayproto::MAX_RECORD_DIRECT_ADDRS + 5; ++i) addr.addrs.insert(v4(1, i));
  AddressRecord r = record_for(addr, 42);
  EXPECT_EQ(r.id, addr.id);
  EXPECT_EQ(r.timestamp_ms, 42u);
  EXPECT_EQ(r.home_relay, "https://relay.example.net/");
  EXPECT_EQ(r.direct_addrs.size(), relayproto::MAX_RECORD_DIRECT_ADDRS);
  // A cut record must still be one that signing accepts, since an endpoint publishes the signed
  // form.
  EXPECT_TRUE(relayproto::sign_address_record(r, key(1)).ok());

  EndpointAddr offline;
  offline.id = addr.id;
  offline.addrs.insert(v4(1, 7));
  // An endpoint without a relay gets an empty home_relay string, the value that later code reads
  // as no relay.
  EXPECT_TRUE(record_for(offline, 1).home_relay.empty());
}

TEST(DirectoryPolicy, WhatARecordCannotHoldIsLeftOutSoThatItCanStillBeSigned) {
  // A relay URL longer than a record takes (the first that fits is home),
  // and an address without a port.
  EndpointAddr addr;
  addr.id = public_key_of(key(1));
  const std::string long_url = "https://" + std::string(relayproto::MAX_RECORD_RELAY_URL, 'a') + ".example/";
  addr.addrs.insert(RelayUrl{long_url});
  addr.addrs.insert(RelayUrl{"https://relay.example.net/"});
  addr.addrs.insert(v4(1, 0));
  addr.addrs.insert(v4(1, 7));
  ASSERT_EQ(addr.relay_urls().front().url, long_url) << "the long URL is not the first one looked at";
  AddressRecord r = record_for(addr, 42);
  EXPECT_EQ(r.home_relay, "https://relay.example.net/");
  EXPECT_EQ(r.direct_addrs, std::vector<SocketAddr>(1, v4(1, 7)));
  EXPECT_TRUE(relayproto::sign_address_record(r, key(1)).ok());
}

TEST(DirectoryPolicy, LookupAsksTheDialledRelaysAndTheListEachOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::vector<std::string> dialled;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"list only", {"http://127.0.0.1:1/"}, {}, {"http://127.0.0.1:1/"}},
      {"dialled first, then the list", {"http://127.0.0.1:1/"}, {"http://127.0.0.1:2/"},
       {"http://127.0.0.1:2/", "http://127.0.0.1:1/"}},
      {"the same relay once, normalised", {"HTTP://127.0.0.1:1"}, {"http://127.0.0.1:1/"}, {"http://127.0.0.1:1/"}},
      {"unusable URLs left out", {"not a url", "ftp://x/"}, {}, {}},
      {"nothing known", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EndpointAddr dialled;
    dialled.id = public_key_of(key(1));
    for (const auto& u : c.dialled) dialled.addrs.insert(RelayUrl{u});
    // Compares whole vectors, so the order counts too: relays from the dialled address come before
    // those from the list.
    EXPECT_EQ(lookup_relays(c.listed, dialled), c.want) << c.name;
  }
}

TEST(DirectoryPolicy, FreshestValidAnswerWins) {
  const EndpointId id = public_key_of(key(1));
  auto older = signed_record(record_of(1, NOW - 2000, "http://old.example/", {}), 1);
  auto newer = signed_record(record_of(1, NOW - 1000, "http://new.example/", {}), 1);
  auto forged_newest = signed_record(record_of(1, NOW, "http://evil.example/", {}), 1);
  forged_newest.back() ^= 1;
  auto other_endpoint = signed_record(record_of(2, NOW, "http://other.example/", {}), 2);
  auto stale = signed_record(record_of(1, NOW - relayproto::RECORD_MAX_AGE_MS - 1000, "http://stale.example/", {}), 1);
  auto future = signed_record(record_of(1, NOW + relayproto::RECORD_MAX_FUTURE_MS + 1000, "http://ahead.example/", {}), 1);
  // Another endpoint's record and signature, with our id put in its place.
  auto signed_by_another = signed_record(record_of(2, NOW, "http://impostor.example/", {}), 2);
  std::copy(id.bytes.begin(), id.bytes.end(), signed_by_another.begin() + 1);
  // The limits themselves, to the millisecond.
  auto oldest_fresh = signed_record(record_of(1, NOW - relayproto::RECORD_MAX_AGE_MS, "http://oldest.example/", {}), 1);
  auto just_stale = signed_record(record_of(1, NOW - relayproto::RECORD_MAX_AGE_MS - 1, "http://stale.example/", {}), 1);
  auto furthest_ahead =
      signed_record(record_of(1, NOW + relayproto::RECORD_MAX_FUTURE_MS, "http://furthest.example/", {}), 1);
  auto just_too_far =
      signed_record(record_of(1, NOW + relayproto::RECORD_MAX_FUTURE_MS + 1, "http://too-far.example/", {}), 1);
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> answers;
    std::string want;  // home relay of the winner; "" for none
  };
  const std::vector<Case> cases = {
      {"newer of two", {older, newer}, "http://new.example/"},
      {"order does not matter", {newer, older}, "http://new.example/"},
      {"a forged newer record is passed over", {older, forged_newest}, "http://old.example/"},
      {"another endpoint's record is passed over", {other_endpoint, older}, "http://old.example/"},
      {"stale and future records are passed over", {stale, future}, ""},
      {"a record naming us signed by another key is passed over", {older, signed_by_another}, "http://old.example/"},
      {"a record as old as the limit is fresh", {oldest_fresh}, "http://oldest.example/"},
      {"a millisecond older it is stale", {just_stale}, ""},
      {"a record as far ahead as the limit is taken", {furthest_ahead}, "http://furthest.example/"},
      {"a millisecond further it is passed over", {just_too_far}, ""},
      {"garbage is passed over", {std::vector<uint8_t>(3, 0), older}, "http://old.example/"},
      {"no answers", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = freshest_record(c.answers, id, NOW);
    EXPECT_EQ(got ? got->home_relay : "", c.want) << c.name;
  }
}

TEST(DirectoryPolicy, SecondDialOnlyWhenTheRecordAddsAnAddress) {
  EndpointAddr dialled;
  dialled.id = public_key_of(key(1));
  dialled.addrs.insert(RelayUrl{"http://a.example/"});
  dialled.addrs.insert(v4(1, 1000));
  struct Case {
    const char* name;
    AddressRecord record;
    bool retry;
  };
  const std::vector<Case> cases = {
      {"same address", record_of(1, NOW, "http://a.example/", {v4(1, 1000)}), false},
      {"a subset", record_of(1, NOW, "", {v4(1, 1000)}), false},
      {"an empty record", record_of(1, NOW, "", {}), false},
      {"a new home relay", record_of(1, NOW, "http://b.example/", {v4(1, 1000)}), true},
      {"a new port", record_of(1, NOW, "http://a.example/", {v4(1, 1001)}), true},
      {"another endpoint", record_of(2, NOW, "http://b.example/", {}), false},
  };
  for (const auto& c : cases) {
    auto got = retry_addr(dialled, c.record);
    EXPECT_EQ(got.has_value(), c.retry) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.record.to_endpoint_addr()) << c.name;
    }
  }
}

// --- Real endpoints and relays. ---

EndpointOptions stalling_dial_options(std::vector<std::string> relays) {
  // The lookup delay of 300 ms is a tenth of the relay connect timeout, so a lookup can begin
  // while a first attempt is still waiting.
  EndpointOptions o = loopback_options();
  o.relays = std::move(relays);
  o.relay_retry_min = 100ms;
  o.relay_retry_max = 1000ms;
  o.relay_connect_timeout = 3000ms;
  // Look the peer up soon: these dials are meant to stall.
  o.directory_lookup_after = 300ms;
  return o;
}

// A UDP port on which nothing listens (for a moment at least).
uint16_t silent_udp_port() {
  asio::io_context io;
  // Binding to port 0 makes the system pick a free port. The socket closes on return, which leaves
  // the port unbound, so callers should use the number soon.
  asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

asio::awaitable<void> online(Endpoint& ep) {
  Status st = co_await ep.wait_online();
  // Thrown because gtest's ASSERT macros use a plain return, which a coroutine does not allow, and
  // the later steps need the relay link.
  if (!st) throw std::runtime_error("wait_online failed: " + st.error().message());
}

// Answers each stream with what it read, then finishes.
asio::awaitable<void> echo_each_stream(std::shared_ptr<Connection> c) {
  // Serves one stream at a time: the next is accepted after the current one is finished. The loop
  // ends when accept_bi fails, as it does once the connection is gone.
  for (;;) {
    auto bi = co_await c->accept_bi();
    if (!bi) co_return;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await bi->recv.read_some(buf);
      // A read of zero bytes is the end of the peer's data. A failed read also leaves the loop,
      // and the answer is finished in both cases.
      if (!n || *n == 0) break;
      auto st = co_await bi->send.write_all(std::span(buf).first(*n));
      if (!st) co_return;
    }
    co_await bi->send.finish();
  }
}

asio::awaitable<bool> echoes(Connection& conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return false;
  const std::string text = "where are you now?";
  auto st = co_await bi->send.write_all(bytes(text));
  // Finishing our side ends the inner loop of echo_each_stream. The one status variable carries a
  // failure of either the write or the finish to the check below.
  if (st) st = co_await bi->send.finish();
  if (!st) co_return false;
  std::string got(text.size(), '\0');
  auto r = co_await bi->recv.read_exact(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  co_return r.ok() && got == text;
}

// The tests compare this with ==, which is exact for small whole numbers held in a double.
double records(const RelayProcess& relay) { return relay.metric("quorvels_relay_directory_records"); }

TEST(OverlayDirectory, PeerDialledAtAStaleAddressIsFoundThroughTheDirectory) {
  RelayProcess relay;
  std::vector<std::string> list(1, relay.url());
  run([&]() -> asio::awaitable<bool> {
    auto a = co_await start(1, stalling_dial_options(list));
    auto b = co_await start(2, stalling_dial_options(list));
    co_await online(*a);
    co_await online(*b);
    a->serve(TEST_ALPN, echo_each_stream);
    // Both endpoints publish; A's record is what B will need.
    bool published = co_await wait_until([&] { return records(relay) == 2.0; }, 20000ms);
    // Two records, because A and B each publish one to the single relay.
    EXPECT_TRUE(published);
    // What an old pairing code would hold: A's id and an address it left.
    EndpointAddr stale;
    stale.id = a->id();
    // The address holds no relay URL on purpose. With one, the dial could reach A through the
    // relay and would prove nothing about the directory.
    stale.addrs.insert(SocketAddr::v4_addr({127, 0, 0, 1}, silent_udp_port()));
    auto conn = co_await b->dial(stale, TEST_ALPN);
    if (!conn) throw std::runtime_error("dial failed: " + conn.error().message());
    EXPECT_EQ((*conn)->remote_id(), a->id());
    EXPECT_TRUE(co_await echoes(**conn));
    (*conn)->close(0, "done");
    co_await b->close();
    co_await a->close();
    co_return true;
  }());
  // Shows that the peer was found by a lookup and not in some other way.
  EXPECT_GE(relay.metric("quorvels_relay_directory_lookups_total{result=\"found\"}"), 1.0);
}

TEST(OverlayDirectory, ARelayWithAnAllowListAnswersTheLookupsOfListedEndpoints) {
  char pattern[] = "/tmp/quorvels-directory-allowed-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  // Removed also when the test fails by an exception.
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() { std::filesystem::remove_all(path); }
  } remove_dir{dir};
  const std::filesystem::path allowed = dir / "allowed-ids";
  std::ofstream(allowed) << public_key_of(key(1)).to_text() << "\n" << public_key_of(key(2)).to_text() << "\n";
  {
    RelayProcess relay({"--allowed-ids", allowed.string()});
    std::vector<std::string> list(1, relay.url());
    run([&]() -> asio::awaitable<bool> {
      auto a = co_await start(1, stalling_dial_options(list));
      auto b = co_await start(2, stalling_dial_options(list));
      co_await online(*a);
      co_await online(*b);
      a->serve(TEST_ALPN, echo_each_stream);
      bool published = co_await wait_until([&] { return records(relay) == 2.0; }, 20000ms);
      EXPECT_TRUE(published);
      EndpointAddr stale;
      stale.id = a->id();
      stale.addrs.insert(SocketAddr::v4_addr({127, 0, 0, 1}, silent_udp_port()));
      auto conn = co_await b->dial(stale, TEST_ALPN);
      if (!conn) throw std::runtime_error("dial failed: " + conn.error().message());
      EXPECT_EQ((*conn)->remote_id(), a->id());
      EXPECT_TRUE(co_await echoes(**conn));
      (*conn)->close(0, "done");
      co_await b->close();
      co_await a->close();
      co_return true;
    }());
    EXPECT_GE(relay.metric("quorvels_relay_directory_lookups_total{result=\"found\"}"), 1.0);
    for (const char* reason : {"missing", "malformed", "bad_signature", "stale", "future", "not_allowed"}) {
      EXPECT_EQ(relay.metric(fmt::format("quorvels_relay_directory_lookups_refused_total{{reason=\"{}\"}}", reason)),
                0)
          << reason;
    }
  }
}

TEST(OverlayDirectory, ARestartedRelayHasTheRecordAgainAsSoonAsTheLinkIsBack) {
  // The refresh is an hour away: only the new login can bring the record
  // back to a relay that lost it in a restart.
  uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> list(1, "http://" + listen + "/");
  std::optional<RelayProcess> relay;
  relay.emplace(std::vector<std::string>{}, listen);
  run([&]() -> asio::awaitable<bool> {
    EndpointOptions o = stalling_dial_options(list);
    o.directory_republish = std::chrono::hours(1);
    auto a = co_await start(1, o);
    co_await online(*a);
    EXPECT_TRUE(co_await wait_until([&] { return records(*relay) == 1.0; }, 20000ms));
    relay->stop(SIGKILL);
    relay.emplace(std::vector<std::string>{}, listen);
    EXPECT_EQ(records(*relay), 0.0);
    EXPECT_TRUE(co_await wait_until([&] { return records(*relay) == 1.0; }, 20000ms))
        << "the restarted relay did not get the record back";
    co_await a->close();
    co_return true;
  }());  // one thread, this one: a relay started from another thread dies with it
}

TEST(OverlayDirectory, PeerDialledThroughARelayItDoesNotUseIsFoundThroughTheDirectory) {
  RelayProcess first;
  RelayProcess second;
  RelayProcess stray;
  std::vector<std::string> list;
  list.push_back(first.url());
  list.push_back(second.url());
  run([&]() -> asio::awaitable<bool> {
    auto a = co_await start(1, stalling_dial_options(list));
    co_await online(*a);
    a->serve(TEST_ALPN, echo_each_stream);
    // A may settle on either relay of its list, so the test asks which one it took and gives B the
    // other.
    const std::string home = a->home_relay().value();
    const RelayProcess& other = home == first.url() ? second : first;
    // A publishes to every relay of its list, the home relay first. (Before
    // B starts: B publishes to the other relay too.)
    bool published = co_await wait_until([&] { return records(first) == 1.0 && records(second) == 1.0; }, 20000ms);
    EXPECT_TRUE(published);
    // B knows only A's other relay, where it will look A up.
    auto b = co_await start(2, stalling_dial_options(std::vector<std::string>(1, other.url())));
    // An address that names a relay A has no link to: the relay answers
    // that A is not there, and the directory says where it is.
    EndpointAddr elsewhere;
    elsewhere.id = a->id();
    // The stray relay is in neither endpoint's list. B's lookup can still succeed because it also
    // asks the relay B was configured with.
    elsewhere.addrs.insert(RelayUrl{stray.url()});
    auto conn = co_await b->dial(elsewhere, TEST_ALPN);
    if (!conn) throw std::runtime_error("dial failed: " + conn.error().message());
    EXPECT_EQ((*conn)->remote_id(), a->id());
    EXPECT_TRUE(co_await echoes(**conn));
    (*conn)->close(0, "done");
    co_await b->close();
    co_await a->close();
    co_return true;
  }());
  // Which relay B asked depends on A's choice of home, so the two counters are added.
  EXPECT_GE(first.metric("quorvels_relay_directory_lookups_total{result=\"found\"}") +
                second.metric("quorvels_relay_directory_lookups_total{result=\"found\"}"),
            1.0);
  // Naming a relay in a dialled address must not make either endpoint publish its record there.
  EXPECT_EQ(stray.metric("quorvels_relay_directory_records"), 0.0);
}

TEST(OverlayDirectory, ADialWithNoRecordAnywhereFailsWithTheFirstAttemptsError) {
  RelayProcess relay;
  std::vector<std::string> list(1, relay.url());
  run([&]() -> asio::awaitable<bool> {
    EndpointOptions opts = stalling_dial_options(list);
    // Nothing answers at the silent port, so this limit ends the attempt. Two seconds still leave
    // room for the lookup that starts after 300 ms.
    opts.handshake_timeout = 2000ms;
    auto b = co_await start(2, opts);
    co_await online(*b);
    EndpointAddr nowhere;
    // No endpoint is started with key 9, so the relay has no record under this id.
    nowhere.id = public_key_of(key(9));
    nowhere.addrs.insert(SocketAddr::v4_addr({127, 0, 0, 1}, silent_udp_port()));
    auto conn = co_await b->dial(nowhere, TEST_ALPN);
    EXPECT_FALSE(conn.ok());
    if (!conn) {
      EXPECT_EQ(conn.error().message(), "failed to dial " + nowhere.id.to_text());
    }
    co_await b->close();
    co_return true;
  }());
  // Shows that the relay was asked and had nothing, so the dial did not fail before looking.
  EXPECT_GE(relay.metric("quorvels_relay_directory_lookups_total{result=\"not_found\"}"), 1.0);
}

// --- The directory on a fake clock. ---

// A DirectoryClient of the endpoint with key `key_n`, on an io_context that
// the test thread runs, with a fake clock whose wall time the test sets.
class DirectoryOnFakeClock {
 public:
  DirectoryOnFakeClock() = default;
  DirectoryOnFakeClock(uint8_t key_n, std::vector<std::string> relays, DirectoryClient::AddressSource source,
                       std::chrono::milliseconds republish = std::chrono::minutes(5)) {
    make(key_n, std::move(relays), std::move(source), republish);
  }
  void make(uint8_t key_n, std::vector<std::string> relays, DirectoryClient::AddressSource source,
            std::chrono::milliseconds republish = std::chrono::minutes(5)) {
    DirectoryOptions o;
    o.relays = std::move(relays);
    o.clock = clock->clock();
    o.republish = republish;
    client = std::make_shared<DirectoryClient>(io.get_executor(), key(key_n), o, std::move(source));
  }
  ~DirectoryOnFakeClock() {
    if (client) client->close();
    io.run_for(100ms);
  }

  // Runs until `done` holds; false after 20 s of real time (a hang guard:
  // every wait here is for an event, not for time to pass).
  bool until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io.run_for(1ms);
    }
    return true;
  }
  // Until the publish loop waits for its next check, half a second from now
  // on the clock, with nothing else pending: whatever its last round sent
  // has been answered.
  bool in_check_wait() {
    return until([&] {
      return clock->in_flight() == 0 && clock->pending() == 1 &&
             clock->next_deadline_ns() == clock->now_ns() + 500'000'000ull;
    });
  }
  // Runs `task` to its end.
  template <class T>
  T await(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, store_into(std::move(task), &out), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    if (!until([&] { return done; })) throw std::runtime_error("the task did not end");
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
  template <class T>
  static asio::awaitable<void> store_into(asio::awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
  }

  asio::io_context io;
  std::shared_ptr<quorvels::testing::FakeClock> clock = quorvels::testing::FakeClock::make();
  std::shared_ptr<DirectoryClient> client;
};

// An address source for endpoint `key_n` whose home relay is `url`.
DirectoryClient::AddressSource homed_at(uint8_t key_n, std::string url) {
  return [key_n, url]() -> std::optional<EndpointAddr> {
    EndpointAddr a;
    a.id = public_key_of(key(key_n));
    a.addrs.insert(RelayUrl{url});
    a.addrs.insert(SocketAddr::v4_addr({192, 0, 2, 7}, 4242));
    return a;
  };
}

double stored_publishes(const RelayProcess& relay) {
  return relay.metric("quorvels_relay_directory_publishes_total{result=\"stored\"}");
}

TEST(DirectoryOnAClock, ALookupJudgesTheRecordsAgeByItsClocksWallTime) {
  // A's record, stamped now and held by a real relay; B looks it up with
  // its wall clock set before and after that time by the limits and by a
  // millisecond more.
  ASSERT_GE(sodium_init(), 0);
  RelayProcess relay;
  const EndpointId a = public_key_of(key(1));
  const uint64_t stamped = wall_ms();
  {
    DirectoryOnFakeClock publisher(1, std::vector<std::string>(1, relay.url()), nullptr);
    auto bytes = signed_record(record_of(1, stamped, relay.url(), {v4(9, 9)}), 1);
    Status put = publisher.await(publish_record(relay.url(), a, bytes, DirectoryRequestOptions{}));
    ASSERT_TRUE(put) << put.error().message();
  }
  struct Case {
    const char* name;
    int64_t wall_offset_ms;  // B's wall time minus the record's stamp
    bool found;
  };
  const int64_t age = static_cast<int64_t>(relayproto::RECORD_MAX_AGE_MS);
  const int64_t ahead = static_cast<int64_t>(relayproto::RECORD_MAX_FUTURE_MS);
  const Case cases[] = {
      {"at the stamp", 0, true},
      {"as old as the limit", age, true},
      {"a millisecond staler", age + 1, false},
      {"as far ahead as the limit", -ahead, true},
      {"a millisecond further ahead", -ahead - 1, false},
  };
  for (const auto& c : cases) {
    DirectoryOnFakeClock b(2, std::vector<std::string>(1, relay.url()), nullptr);
    b.clock->set_wall_ms(static_cast<uint64_t>(static_cast<int64_t>(stamped) + c.wall_offset_ms));
    EndpointAddr dialled;
    dialled.id = a;
    auto got = b.await(b.client->lookup(a, dialled));
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->timestamp_ms, stamped) << c.name;
    }
  }
  EXPECT_EQ(relay.metric("quorvels_relay_directory_lookups_total{result=\"found\"}"), 5.0);
}

TEST(DirectoryOnAClock, TheRecordIsStampedWithTheClocksWallTimeAndPublishedAgainAtTheRefresh) {
  ASSERT_GE(sodium_init(), 0);
  RelayProcess relay;
  std::vector<std::string> list(1, relay.url());
  DirectoryOnFakeClock t(3, list, homed_at(3, relay.url()), 20s);
  // Ten minutes slow: well within what the relay takes.
  const uint64_t wall = wall_ms() - 10 * 60 * 1000;
  t.clock->set_wall_ms(wall);
  t.client->start();
  ASSERT_TRUE(t.in_check_wait());
  ASSERT_EQ(stored_publishes(relay), 1.0);
  auto fetched = t.await(fetch_record(relay.url(), public_key_of(key(3)), DirectoryRequestOptions{}));
  ASSERT_TRUE(fetched && *fetched) << "the relay has no record";
  auto parsed = relayproto::parse_address_record(**fetched);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->record.timestamp_ms, wall);
  EXPECT_EQ(parsed->record.home_relay, relay.url());

  // Checked every half second; nothing changes, so nothing is published
  // until the refresh 20 s later.
  for (int step = 1; step < 40; ++step) {
    t.clock->advance(500ms);
    ASSERT_TRUE(t.in_check_wait());
    ASSERT_EQ(stored_publishes(relay), 1.0) << "published again after " << step * 500 << " ms";
  }
  t.clock->advance(500ms);
  ASSERT_TRUE(t.in_check_wait());
  EXPECT_EQ(stored_publishes(relay), 2.0) << "not published again at the refresh";
}

TEST(DirectoryOnAClock, AChangedAddressIsPublishedAtTheNextCheckWithALaterStampEvenIfTheWallClockStoodStill) {
  // Long before the refresh, the endpoint's direct address changes: the
  // next check, half a second later, publishes it. The wall clock was set
  // back meanwhile (an NTP step, say) to the very millisecond of the first
  // record: the relay keeps only records newer than the one it holds, so
  // the new record is stamped a millisecond later still.
  ASSERT_GE(sodium_init(), 0);
  RelayProcess relay;
  auto port = std::make_shared<uint16_t>(4242);
  const std::string url = relay.url();
  DirectoryClient::AddressSource source = [port, url]() -> std::optional<EndpointAddr> {
    EndpointAddr a;
    a.id = public_key_of(key(6));
    a.addrs.insert(RelayUrl{url});
    a.addrs.insert(SocketAddr::v4_addr({192, 0, 2, 7}, *port));
    return a;
  };
  DirectoryOnFakeClock t(6, std::vector<std::string>(1, url), source);
  const uint64_t wall = wall_ms() - 60 * 1000;
  t.clock->set_wall_ms(wall);
  t.client->start();
  ASSERT_TRUE(t.in_check_wait());
  ASSERT_EQ(stored_publishes(relay), 1.0);
  auto record_at_relay = [&]() -> std::optional<AddressRecord> {
    auto fetched = t.await(fetch_record(url, public_key_of(key(6)), DirectoryRequestOptions{}));
    if (!fetched || !*fetched) return std::nullopt;
    auto parsed = relayproto::parse_address_record(**fetched);
    if (!parsed) return std::nullopt;
    return parsed->record;
  };
  auto first = record_at_relay();
  ASSERT_TRUE(first) << "the relay has no record";
  EXPECT_EQ(first->timestamp_ms, wall);

  *port = 4343;
  // After the next half second the wall clock reads what it read at the
  // first publish.
  t.clock->set_wall_ms(wall - 500);
  t.clock->advance(500ms);
  ASSERT_TRUE(t.in_check_wait());
  EXPECT_EQ(stored_publishes(relay), 2.0) << "the changed address was not published at the next check";
  auto second = record_at_relay();
  ASSERT_TRUE(second) << "the relay has no record";
  EXPECT_EQ(second->direct_addrs, std::vector<SocketAddr>(1, SocketAddr::v4_addr({192, 0, 2, 7}, 4343)));
  EXPECT_EQ(second->timestamp_ms, wall + 1);
}

TEST(DirectoryOnAClock, NothingIsPublishedBeforeTheEndpointHasAHomeRelay) {
  // Without a home relay the record would tell nothing a peer could use
  // through the relays; the first check after one is chosen publishes.
  ASSERT_GE(sodium_init(), 0);
  RelayProcess relay;
  auto homed = std::make_shared<bool>(false);
  const std::string url = relay.url();
  DirectoryClient::AddressSource source = [homed, url]() -> std::optional<EndpointAddr> {
    EndpointAddr a;
    a.id = public_key_of(key(7));
    if (*homed) a.addrs.insert(RelayUrl{url});
    a.addrs.insert(SocketAddr::v4_addr({192, 0, 2, 7}, 4242));
    return a;
  };
  DirectoryOnFakeClock t(7, std::vector<std::string>(1, url), source);
  t.client->start();
  for (int step = 0; step < 4; ++step) {
    ASSERT_TRUE(t.in_check_wait());
    EXPECT_EQ(stored_publishes(relay), 0.0) << "published without a home relay";
    t.clock->advance(500ms);
  }
  ASSERT_TRUE(t.in_check_wait());
  *homed = true;
  t.clock->advance(500ms);
  ASSERT_TRUE(t.in_check_wait());
  EXPECT_EQ(stored_publishes(relay), 1.0) << "not published once the home relay was there";
}

TEST(DirectoryOnAClock, APublishThatFailsIsTriedAgainAfterPausesDoublingFromOneSecondToOneMinute) {
  ASSERT_GE(sodium_init(), 0);
  // Takes every connection and closes it: each publish fails at once.
  DirectoryOnFakeClock t;
  asio::ip::tcp::acceptor acceptor(t.io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  t.make(4, std::vector<std::string>(1, url), homed_at(4, url));
  // When each attempt came, on the clock, from the start.
  std::vector<uint64_t> attempts_at_ms;
  std::function<void()> accept_next = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      attempts_at_ms.push_back((t.clock->now_ns() - quorvels::testing::FakeClock::START_NS) / 1'000'000);
      s.close();
      accept_next();
    });
  };
  accept_next();
  t.client->start();
  ASSERT_TRUE(t.in_check_wait());
  for (int step = 0; step < 250; ++step) {
    t.clock->advance(500ms);
    ASSERT_TRUE(t.in_check_wait());
  }
  const std::vector<uint64_t> want = {0, 1000, 3000, 7000, 15000, 31000, 63000, 123000};
  EXPECT_EQ(attempts_at_ms, want);
}

// A dial attempt that never connects (until it is cancelled); counts itself.
asio::awaitable<Result<std::shared_ptr<Connection>>> never_connects(std::shared_ptr<int> dials, EndpointAddr) {
  ++*dials;
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(as_value);
  co_return Error("the attempt was cancelled");
}

asio::awaitable<void> dial_and_forget(std::shared_ptr<DirectoryClient> client, EndpointAddr addr,
                                      DialOnce once) {
  auto ignored = co_await dial_with_lookup(client, std::move(addr), std::move(once));
  (void)ignored;
}

TEST(DirectoryOnAClock, ADialThatHasNotConnectedLooksThePeerUpAfterThreeSecondsOfItsClock) {
  ASSERT_GE(sodium_init(), 0);
  RelayProcess relay;
  DirectoryOnFakeClock t(2, std::vector<std::string>(1, relay.url()), nullptr);
  auto dials = std::make_shared<int>(0);
  EndpointAddr addr;
  addr.id = public_key_of(key(1));
  addr.addrs.insert(v4(9, 9));
  DialOnce once = [dials](EndpointAddr a) { return never_connects(dials, std::move(a)); };
  asio::co_spawn(t.io, dial_and_forget(t.client, addr, once), asio::detached);
  // The given address is being dialled; the lookup waits on the clock.
  ASSERT_TRUE(t.until([&] { return *dials == 1 && t.clock->pending() == 1; }));
  const uint64_t due = t.clock->now_ns() + 3'000'000'000ull;
  EXPECT_EQ(t.clock->next_deadline_ns(), due);
  t.clock->advance(2999ms);
  ASSERT_TRUE(t.until([&] { return t.clock->in_flight() == 0; }));
  EXPECT_EQ(t.clock->next_deadline_ns(), due) << "the lookup did not wait for its time";
  t.clock->advance(1ms);
  ASSERT_TRUE(t.until([&] { return relay.metric("quorvels_relay_directory_lookups_total{result=\"not_found\"}") == 1.0; }))
      << "no lookup once its time had come";
  EXPECT_EQ(*dials, 1) << "a second dial without a record that adds an address";
}

}  // namespace
}  // namespace quorvels::overlay::testing
