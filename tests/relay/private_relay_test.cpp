// A relay that serves only its own, driven as the real binary: the allow
// list at login (and its reload on SIGHUP) and at directory lookups, the
// announced public URL as a login authority, per-link sending limits and the
// per-address cap.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "relayproto/directory_record.hpp"
#include "support/relay_process.hpp"

namespace quorvels::test_support {
namespace {

namespace fs = std::filesystem;

std::string not_allowed(uint32_t seed) {
  return fmt::format("login refused: endpoint id {} is not allowed on this relay", id_of(seed).to_text());
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request on a fresh connection: `headers` are extra "Name: value\r\n"
// lines.
HttpAnswer http(const RelayProcess& relay, const std::string& method, const std::string& path,
                const std::string& headers = "", const std::string& body = "") {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address(relay.host()), relay.port()});
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n",
                                method, path, headers, body.size());
  req += body;
  asio::write(s, asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  HttpAnswer a;
  if (out.size() > 12) a.status = std::stoi(out.substr(9, 3));
  size_t end = out.find("\r\n\r\n");
  if (end != std::string::npos) a.body = out.substr(end + 4);
  return a;
}

// Publishes a fresh record of `seed` on `relay`; the record's bytes.
std::string publish(const RelayProcess& relay, uint32_t seed) {
  relayproto::AddressRecord r;
  r.id = id_of(seed);
  r.timestamp_ms = wall_ms();
  r.home_relay = relay.url();
  r.direct_addrs = {SocketAddr::v4_addr({192, 0, 2, 7}, 41641)};
  auto bytes = relayproto::sign_address_record(r, seed_of(seed)).value();
  std::string body(bytes.begin(), bytes.end());
  HttpAnswer put = http(relay, "PUT", "/v1/directory/" + r.id.to_text(), "", body);
  EXPECT_EQ(put.status, 200) << put.body;
  return body;
}

std::string lookup_header(const std::string& proof) { return fmt::format("Quorvels-Lookup: {}\r\n", proof); }

class PrivateRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    char pattern[] = "/tmp/quorvels-private-relay-XXXXXX";
    dir_ = mkdtemp(pattern);
    allowed_ = dir_ / "allowed-ids";
  }
  void TearDown() override {
    relay_.reset();
    fs::remove_all(dir_);
  }

  void write_allowed(const std::string& text) {
    // Replaced whole, as an editor or a configuration tool would.
    fs::path tmp = dir_ / "allowed-ids.new";
    std::ofstream(tmp) << text;
    fs::rename(tmp, allowed_);
  }

  void start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--allowed-ids", allowed_.string()});
    relay_ = std::make_unique<RelayProcess>(extra);
  }

  // Sends SIGHUP and waits until the relay counted the reload under
  // `result` ("ok" or "failed").
  void reload(const std::string& result) {
    const std::string sample = fmt::format("quorvels_relay_allowed_ids_reloads_total{{result=\"{}\"}}", result);
    const double before = relay_->metric(sample);
    ::kill(relay_->pid(), SIGHUP);
    // A bounded poll: the relay process tells nobody when it has reloaded.
    for (int i = 0; i < 3000 && relay_->metric(sample) == before; ++i) usleep(10'000);
    ASSERT_EQ(relay_->metric(sample), before + 1) << "the relay never counted the reload";
  }

  // Logs in as `seed` and returns the Goodbye reason, or "" when the relay
  // accepted the login.
  std::string try_log_in(uint32_t seed) {
    RawLink link(*relay_);
    relayproto::Challenge ch = link.upgrade();
    link.write(relayproto::encode_frame(relayproto::sign_login(seed_of(seed), ch, link.authority())));
    auto first = link.read_frame();
    if (first && first->first == static_cast<uint8_t>(relayproto::FrameType::server_info)) return "";
    if (first && first->first == static_cast<uint8_t>(relayproto::FrameType::goodbye)) {
      return std::string(first->second.begin(), first->second.end());
    }
    return "(no answer)";
  }

  fs::path dir_;
  fs::path allowed_;
  asio::io_context io_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(PrivateRelay, only_listed_ids_log_in_and_others_are_told_why) {
  write_allowed(fmt::format("# the office\n{}\n\n  {}  # laptop\n", id_of(1).to_text(), id_of(3).to_text()));
  start();
  EXPECT_EQ(relay_->metric("quorvels_relay_allowed_ids"), 2);
  struct Case {
    uint32_t seed;
    std::string goodbye;
  };
  for (const Case& c : {Case{1, ""}, Case{2, not_allowed(2)}, Case{3, ""}, Case{4, not_allowed(4)}}) {
    EXPECT_EQ(try_log_in(c.seed), c.goodbye) << "seed " << c.seed;
  }
  EXPECT_EQ(relay_->metric("quorvels_relay_logins_refused_total{reason=\"not_allowed\"}"), 2);
  EXPECT_EQ(relay_->metric("quorvels_relay_protocol_errors_total"), 0);

  // The endpoint's own relay client reports the relay's reason.
  overlay::RelayClientOptions options;
  options.url = relay_->url();
  options.secret_seed = seed_of(2);
  auto refused = run(io_, overlay::RelayClient::connect(options));
  ASSERT_FALSE(refused.ok());
  bool mentioned = false;
  for (const auto& m : refused.error().chain()) mentioned |= m.find(not_allowed(2)) != std::string::npos;
  EXPECT_TRUE(mentioned) << refused.error().message();
  // A refusal by its kind: what the endpoint reports as the relay's refusal.
  EXPECT_EQ(refused.error().kind(), ErrorKind::refused) << refused.error().message();
  auto allowed = connect_client(io_, *relay_, 1);
  auto other = connect_client(io_, *relay_, 3);
  ASSERT_TRUE(allowed->send(other->id(), bytes_of("inside")));
  EXPECT_EQ(next_packet(io_, *other).src, allowed->id());
}

TEST_F(PrivateRelay, sighup_rereads_the_list_and_a_bad_file_keeps_the_old_one) {
  write_allowed(fmt::format("{}\n", id_of(1).to_text()));
  start();
  ASSERT_EQ(try_log_in(2), not_allowed(2));
  RawLink one(*relay_);
  one.log_in(1);

  // 2 joins, 1 leaves: its link is closed and it cannot log in again.
  write_allowed(fmt::format("{}\n", id_of(2).to_text()));
  reload("ok");
  EXPECT_EQ(one.goodbye_then_end(), "endpoint id no longer allowed on this relay");
  EXPECT_EQ(try_log_in(2), "");
  EXPECT_EQ(try_log_in(1), not_allowed(1));

  // A broken file changes nothing.
  for (const std::string& bad : {std::string("not an id"), id_of(1).to_text().substr(1)}) {
    write_allowed(fmt::format("{}\n{}\n", id_of(1).to_text(), bad));
    reload("failed");
    EXPECT_EQ(try_log_in(2), "");
    EXPECT_EQ(try_log_in(1), not_allowed(1));
    EXPECT_EQ(relay_->metric("quorvels_relay_allowed_ids"), 1);
  }
  fs::remove(allowed_);
  reload("failed");
  EXPECT_EQ(try_log_in(2), "");
}

TEST_F(PrivateRelay, logins_signed_for_the_public_url_are_accepted) {
  write_allowed(fmt::format("{}\n", id_of(1).to_text()));
  start({"--public-url", "https://relay.example.net:8443/"});
  EXPECT_EQ(relay_->url(), "https://relay.example.net:8443/");
  struct Case {
    std::string authority;
    bool accepted;
  };
  for (const Case& c : {Case{"relay.example.net:8443", true}, Case{"RELAY.example.net:8443", true},
                        Case{"relay.example.net:443", false}, Case{"other.example.net:8443", false}}) {
    RawLink link(*relay_);
    relayproto::Challenge ch = link.upgrade(c.authority);
    link.write(relayproto::encode_frame(relayproto::sign_login(seed_of(1), ch, c.authority)));
    auto first = link.read_frame();
    ASSERT_TRUE(first) << c.authority;
    EXPECT_EQ(first->first == static_cast<uint8_t>(relayproto::FrameType::server_info), c.accepted) << c.authority;
  }
}

TEST_F(PrivateRelay, records_are_shown_only_to_listed_endpoints_that_prove_their_id) {
  write_allowed(fmt::format("{}\n{}\n", id_of(1).to_text(), id_of(2).to_text()));
  start();
  const std::string record = publish(*relay_, 1);
  const std::string path = "/v1/directory/" + id_of(1).to_text();
  const uint64_t now = wall_ms();
  const std::string good = relayproto::sign_lookup(seed_of(2), id_of(1), now);
  std::string forged = good;
  forged.back() = forged.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string headers;
    int status;
    std::string reason;  // the metric's label when refused
  };
  const Case cases[] = {
      {"no header", "GET", path, "", 403, "missing"},
      {"no header, no record either", "GET", "/v1/directory/" + id_of(4).to_text(), "", 403, "missing"},
      {"no header, HEAD", "HEAD", path, "", 403, "missing"},
      {"an id not on the list", "GET", path, lookup_header(relayproto::sign_lookup(seed_of(3), id_of(1), now)), 403,
       "not_allowed"},
      {"stale time stamp", "GET", path,
       lookup_header(relayproto::sign_lookup(seed_of(2), id_of(1), now - relayproto::RECORD_MAX_AGE_MS - 60'000)), 403,
       "stale"},
      {"time stamp ahead", "GET", path,
       lookup_header(relayproto::sign_lookup(seed_of(2), id_of(1), now + relayproto::RECORD_MAX_FUTURE_MS + 60'000)),
       403, "future"},
      {"bad signature", "GET", path, lookup_header(forged), 403, "bad_signature"},
      {"signed for another target", "GET", path, lookup_header(relayproto::sign_lookup(seed_of(2), id_of(4), now)), 403,
       "bad_signature"},
      {"garbage", "GET", path, lookup_header("let me in"), 403, "malformed"},
      {"a listed id's proof", "GET", path, lookup_header(good), 200, ""},
      {"a listed id's proof, HEAD", "HEAD", path, lookup_header(good), 200, ""},
      {"the record's own id", "GET", path, lookup_header(relayproto::sign_lookup(seed_of(1), id_of(1), now)), 200, ""},
      {"a listed id's proof, no record", "GET", "/v1/directory/" + id_of(4).to_text(),
       lookup_header(relayproto::sign_lookup(seed_of(2), id_of(4), now)), 404, ""},
  };
  std::map<std::string, double> refused;
  for (const Case& c : cases) {
    HttpAnswer a = http(*relay_, c.method, c.path, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 403) {
      ++refused[c.reason];
      if (c.method == "GET") {
        EXPECT_FALSE(a.body.empty()) << c.name;
        EXPECT_EQ(a.body.find("192.0.2.7"), std::string::npos) << c.name;
      }
    }
    if (c.status == 200 && c.method == "GET") {
      EXPECT_EQ(a.body, record) << c.name;
    }
  }
  for (const std::string reason : {"missing", "malformed", "bad_signature", "stale", "future", "not_allowed"}) {
    EXPECT_EQ(relay_->metric(fmt::format("quorvels_relay_directory_lookups_refused_total{{reason=\"{}\"}}", reason)),
              refused[reason])
        << reason;
  }
  // Refused lookups are not counted as lookups.
  EXPECT_EQ(relay_->metric("quorvels_relay_directory_lookups_total{result=\"found\"}"), 3);
  EXPECT_EQ(relay_->metric("quorvels_relay_directory_lookups_total{result=\"not_found\"}"), 1);

  // An id dropped from the list loses its view at once.
  write_allowed(fmt::format("{}\n", id_of(1).to_text()));
  reload("ok");
  EXPECT_EQ(http(*relay_, "GET", path, lookup_header(good)).status, 403);
}

TEST(OpenRelay, records_are_shown_to_anyone_and_a_lookup_proof_is_ignored) {
  ASSERT_GE(sodium_init(), 0);
  RelayProcess relay;
  const std::string record = publish(relay, 1);
  const std::string path = "/v1/directory/" + id_of(1).to_text();
  for (const std::string& headers : {std::string(), lookup_header("let me in"),
                                     lookup_header(relayproto::sign_lookup(seed_of(2), id_of(1), wall_ms()))}) {
    HttpAnswer a = http(relay, "GET", path, headers);
    EXPECT_EQ(a.status, 200) << headers;
    EXPECT_EQ(a.body, record) << headers;
  }
  EXPECT_EQ(relay.metric("quorvels_relay_directory_lookups_refused_total{reason=\"missing\"}"), 0);
}

class RelayLimits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  asio::io_context io_;
};

TEST_F(RelayLimits, packets_beyond_a_links_rates_are_dropped_and_counted) {
  // One packet of at most 1000 bytes a second, no saving up beyond that.
  RelayProcess relay({"--link-packet-rate", "1", "--link-byte-rate", "1000", "--link-burst-ms", "1000"});
  // Both ends write and read their frames themselves: every frame is sent
  // before the test reads anything.
  RawLink a(relay);
  a.log_in(1);
  RawLink b(relay);
  b.log_in(2);
  auto send = [](RawLink& from, uint32_t to, const std::vector<uint8_t>& packet) {
    from.write(relayproto::encode_frame(relayproto::SendPacket{id_of(to), packet}));
  };
  auto received = [](RawLink& at) {
    auto f = at.read_frame();
    if (!f || f->first != static_cast<uint8_t>(relayproto::FrameType::recv_packet)) return std::string("(no packet)");
    auto p = std::get<relayproto::RecvPacket>(relayproto::decode_frame(f->first, f->second).value());
    return std::string(p.packet.begin(), p.packet.end());
  };
  // Larger than the byte bucket: never passes. Then the first small packet
  // passes, and the burst of the next ones finds the packet bucket empty.
  send(a, 2, std::vector<uint8_t>(1001, 7));
  const int burst = 50;
  for (int i = 0; i < burst; ++i) send(a, 2, bytes_of(fmt::format("small {}", i)));
  EXPECT_EQ(received(b), "small 0");
  // Every packet is either relayed or dropped for its rate: wait until all
  // are accounted for.
  auto relayed = [&] { return relay.metric("quorvels_relay_packets_relayed_total"); };
  auto limited = [&] { return relay.metric("quorvels_relay_packets_dropped_total{reason=\"rate_limited\"}"); };
  // A bounded poll: the relay tells nobody when it has counted a packet.
  for (int i = 0; i < 3000 && relayed() + limited() < burst + 1; ++i) usleep(10'000);
  EXPECT_EQ(relayed() + limited(), burst + 1);
  EXPECT_GE(limited(), 2);
  // The other direction has buckets of its own.
  send(b, 1, bytes_of("back"));
  EXPECT_EQ(received(a), "back");
}

TEST_F(RelayLimits, connections_beyond_the_per_address_cap_are_closed) {
  RelayProcess relay({"--max-links-per-address", "2", "--metrics-listen", "127.0.0.1:0"});
  ASSERT_FALSE(relay.metrics_address().empty());
  RawLink one(relay);
  one.log_in(1);
  auto two = std::make_unique<RawLink>(relay);
  two->log_in(2);
  RawLink three(relay);
  EXPECT_THROW(three.upgrade(), std::runtime_error);
  EXPECT_EQ(relay.metric("quorvels_relay_connections_refused_total{reason=\"per_address_limit\"}"), 1);
  EXPECT_EQ(relay.metric("quorvels_relay_clients"), 2);

  // A closed link gives its place back.
  two.reset();
  // Bounded polls: the relay tells nobody when a link has gone, and it lets
  // go of the address's place only after the link has left its count.
  for (int i = 0; i < 3000 && relay.metric("quorvels_relay_clients") != 1; ++i) usleep(10'000);
  bool admitted = false;
  for (int i = 0; i < 300 && !admitted; ++i) {
    try {
      RawLink again(relay);
      again.log_in(3);
      admitted = true;
    } catch (const std::runtime_error&) {
      usleep(10'000);
    }
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
}  // namespace quorvels::test_support
