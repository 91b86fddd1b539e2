// The host's handler with real overlay endpoints on loopback: admission,
// the stream handshake's answers and closes, and relaying to a real TCP
// App Server.
#include "host/host_protocol.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "bridge/stream_handshake.hpp"
#include "platform/runtime.hpp"
#include "state/state_files.hpp"
#include "support/fake_clock.hpp"
#include "support/overlay_fixture.hpp"
#include "support/packet_writers.hpp"
#include "support/scoped_env.hpp"

namespace quorvels {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using overlay::BiStream;
using overlay::CloseReason;
using overlay::Connection;
using overlay::Endpoint;
using overlay::testing::run;
using overlay::testing::start;

constexpr std::array<uint8_t, 32> INVITE = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                            7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 9};

// An App Server that echoes what it reads, on a loopback port of its own.
class EchoServer {
 public:
  explicit EchoServer(asio::any_io_executor ex) : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  SocketAddr addr() const { return SocketAddr::from(acceptor_.local_endpoint()); }
  void close() { acceptor_.close(); }
  // Connections the App Server took so far.
  int accepted() const { return accepted_->load(); }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(as_value);
      if (ec) co_return;
      ++*accepted_;
      asio::co_spawn(acceptor_.get_executor(), echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket s) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_value);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), as_value);
      if (wec) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  tcp::acceptor acceptor_;
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

// The connections the host's protocol was handed, by their remote end's id,
// without keeping them: whether the host still holds one is whether its
// handle is still alive.
class Served {
 public:
  void add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    conns_.emplace_back(c->remote_id(), c);
  }
  bool holds(const EndpointId& id) {
    std::lock_guard lock(mu_);
    return std::any_of(conns_.begin(), conns_.end(), [&](const auto& e) { return e.first == id && !e.second.expired(); });
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<EndpointId, std::weak_ptr<Connection>>> conns_;
};

asio::awaitable<void> serve_noted(HostProtocol protocol, std::shared_ptr<Served> served,
                                  std::shared_ptr<Connection> c) {
  served->add(c);
  co_await protocol.accept(std::move(c));
}

// A host endpoint serving HostProtocol, with its state in a scratch file.
struct Host {
  std::shared_ptr<Endpoint> endpoint;
  SharedAccess access;
  std::string state_path;
  std::shared_ptr<Served> served = std::make_shared<Served>();

  static asio::awaitable<Host> start_with(SocketAddr target, std::vector<std::string> peers = {},
                                         Clock clock = {}, HostLimits limits = {}) {
    Host h;
    h.endpoint = co_await start(1);
    auto ex = co_await asio::this_coro::executor;
    h.state_path = std::filesystem::temp_directory_path() / ("quorvels-host-" + std::to_string(getpid()) + "-" +
                                                             std::to_string(reinterpret_cast<uintptr_t>(&h)) + ".json");
    HostState state{std::string(64, 'a'), std::move(peers)};
    h.access = std::make_shared<AsyncMutex<HostAccess>>(ex, h.state_path, state, INVITE);
    HostProtocol protocol = make_host_protocol(ex, h.access, target, std::move(clock), limits);
    h.endpoint->serve(std::string(ALPN), [protocol, served = h.served](std::shared_ptr<Connection> c) {
      return serve_noted(protocol, served, std::move(c));
    });
    co_return h;
  }
};

asio::awaitable<std::shared_ptr<Connection>> dial(uint8_t who, const Host& host,
                                                  std::vector<std::shared_ptr<Endpoint>>& keep) {
  auto ep = co_await start(who);
  keep.push_back(ep);
  auto conn = co_await ep->dial(host.endpoint->addr(), std::string(ALPN));
  if (!conn) throw std::runtime_error(conn.error().message());
  co_return *conn;
}

asio::awaitable<std::optional<CloseReason>> closed_within(std::shared_ptr<Connection> conn,
                                                          std::chrono::milliseconds limit) {
  auto done = [&] { return conn->close_reason().has_value(); };
  co_await overlay::testing::wait_until(done, limit);
  co_return conn->close_reason();
}

// Sends magic (possibly wrong) and invite, returns the status byte or nullopt.
asio::awaitable<std::optional<uint8_t>> handshake(BiStream& s, std::string_view magic,
                                                  const std::array<uint8_t, 32>& invite) {
  auto m = std::span(reinterpret_cast<const uint8_t*>(magic.data()), magic.size());
  auto w1 = co_await s.send.write_all(m);
  auto w2 = co_await s.send.write_all(invite);
  if (!w1 || !w2) co_return std::nullopt;
  std::array<uint8_t, 1> status{};
  auto r = co_await s.recv.read_exact(status);
  if (!r) co_return std::nullopt;
  co_return status[0];
}

TEST(HostProtocol, SeventeenthConnectionIsRefusedBeforeAnyAccessCheck) {
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    EchoServer app(ex);
    // The sixteen and the one after are paired: each proves that it was
    // admitted by a stream the host answers.
    std::vector<std::string> peers;
    for (uint8_t i = 0; i < MAX_CONNECTIONS; ++i) peers.push_back(public_key_of(overlay::testing::key(10 + i)).to_text());
    peers.push_back(public_key_of(overlay::testing::key(41)).to_text());
    Host host = co_await Host::start_with(app.addr(), peers);
    std::vector<std::shared_ptr<Endpoint>> keep;
    std::vector<std::shared_ptr<Connection>> admitted;
    std::vector<BiStream> answered;
    for (uint8_t i = 0; i < MAX_CONNECTIONS; ++i) {
      admitted.push_back(co_await dial(10 + i, host, keep));
      auto s = co_await admitted.back()->open_bi();
      EXPECT_EQ(co_await handshake(*s, HANDSHAKE_MAGIC, INVITE), STATUS_READY) << "connection " << int(i);
      answered.push_back(std::move(*s));
    }
    for (auto& c : admitted) EXPECT_FALSE(c->close_reason());
    // Every slot is held: the seventeenth is refused, although it is paired.
    auto extra = co_await dial(40, host, keep);
    auto why = co_await closed_within(extra, std::chrono::milliseconds(5000));
    EXPECT_TRUE(why && why->kind == CloseReason::Kind::closed_by_peer && why->code == 1 &&
                why->reason == "too many connections")
        << (why ? why->to_string() : "still open");
    // Once one of the sixteen ends (the host let go of it), a new
    // connection is admitted.
    admitted.front()->close(0, "done");
    admitted.erase(admitted.begin());
    const EndpointId first = public_key_of(overlay::testing::key(10));
    auto let_go = [&] { return !host.served->holds(first); };
    EXPECT_TRUE(co_await overlay::testing::wait_until(let_go));
    auto next = co_await dial(41, host, keep);
    auto stream = co_await next->open_bi();
    EXPECT_TRUE(stream.ok());
    auto status = co_await handshake(*stream, HANDSHAKE_MAGIC, INVITE);
    EXPECT_EQ(status, STATUS_READY);
    std::filesystem::remove(host.state_path);
    co_return true;
  }());
}

TEST(HostProtocol, ANewConnectionOfAnEndpointReplacesItsOlderOnes) {
  // A client that crashes and comes back leaves a connection that the host
  // cannot tell from a live one until it times out; coming back more often
  // than there are connection slots would lock every other client out.
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    EchoServer app(ex);
    // Another client, paired already, that must still find a free slot.
    const std::string other_id = public_key_of(overlay::testing::key(71)).to_text();
    Host host = co_await Host::start_with(app.addr(), std::vector<std::string>(1, other_id));
    std::vector<std::shared_ptr<Endpoint>> keep;
    std::vector<std::shared_ptr<Connection>> lives;
    for (size_t i = 0; i < MAX_CONNECTIONS + 4; ++i) {
      // A crash: from one moment on, the client sends nothing at all.
      overlay::EndpointOptions opts = overlay::testing::loopback_options();
      auto wire = overlay::testing::cable(opts);
      auto ep = co_await start(70, opts);
      auto conn = co_await ep->dial(host.endpoint->addr(), std::string(ALPN));
      if (!conn) throw std::runtime_error(conn.error().message());
      auto s = co_await (*conn)->open_bi();
      EXPECT_EQ(co_await handshake(*s, HANDSHAKE_MAGIC, INVITE), STATUS_READY) << "life " << i;
      (*wire)->cut(true);
      lives.push_back(*conn);
      keep.push_back(ep);
    }
    auto other = co_await dial(71, host, keep);
    auto s = co_await other->open_bi();
    EXPECT_EQ(co_await handshake(*s, HANDSHAKE_MAGIC, INVITE), STATUS_READY)
        << (other->close_reason() ? other->close_reason()->to_string() : "");
    std::filesystem::remove(host.state_path);
    co_return true;
  }());
}

TEST(HostProtocol, AStreamTheClientGaveUpOnNeverReachesTheAppServer) {
  // One stream permit, held by a relaying stream. A second stream's client
  // gives up on it while it waits, as connect does after its time limit for
  // the answer: the whole handshake, the end of its direction, and
  // STOP_SENDING. When the permit comes free that stream is dropped, and
  // the App Server sees only the streams that someone still reads.
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    EchoServer app(ex);
    Host host = co_await Host::start_with(app.addr(), {}, {}, HostLimits{MAX_CONNECTIONS, 1});
    std::vector<std::shared_ptr<Endpoint>> keep;
    auto conn = co_await dial(80, host, keep);
    auto busy = co_await conn->open_bi();
    EXPECT_EQ(co_await handshake(*busy, HANDSHAKE_MAGIC, INVITE), STATUS_READY);

    auto given_up = co_await conn->open_bi();
    auto magic = std::span(reinterpret_cast<const uint8_t*>(HANDSHAKE_MAGIC.data()), 8);
    EXPECT_TRUE(co_await given_up->send.write_all(magic));
    EXPECT_TRUE(co_await given_up->send.write_all(INVITE));
    EXPECT_TRUE(co_await given_up->send.finish());
    given_up->recv.stop(1);
    // A round trip through the busy stream after the STOP_SENDING: the host
    // has taken the STOP_SENDING in before it echoes what came after it.
    EXPECT_TRUE(co_await busy->send.write_all(overlay::testing::bytes("x")));
    std::array<uint8_t, 1> echo{};
    EXPECT_TRUE(co_await busy->recv.read_exact(echo));

    // The busy stream ends; the next stream after the given-up one is served.
    EXPECT_TRUE(co_await busy->send.finish());
    auto rest = co_await busy->recv.read_to_end(16);
    EXPECT_TRUE(rest.ok());
    auto next = co_await conn->open_bi();
    EXPECT_EQ(co_await handshake(*next, HANDSHAKE_MAGIC, INVITE), STATUS_READY);
    EXPECT_EQ(app.accepted(), 2);
    EXPECT_FALSE(conn->close_reason());
    std::filesystem::remove(host.state_path);
    co_return true;
  }());
}

// An App Server that looks, when its first connection arrives, at how many
// more already wait in its listen queue: what an App Server that accepts one
// connection per turn of its own loop (nginx does) sees of a burst.
class BacklogServer {
 public:
  explicit BacklogServer(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  SocketAddr addr() const { return SocketAddr::from(acceptor_.local_endpoint()); }
  // Connections waiting together with the first one (the first included);
  // 0 until it came.
  int first_batch() const { return first_batch_; }

 private:
  asio::awaitable<void> serve() {
    auto [ec, first] = co_await acceptor_.async_accept(as_value);
    if (ec) co_return;
    held_.push_back(std::move(first));
    boost::system::error_code failed;
    acceptor_.non_blocking(true, failed);
    while (!failed) {
      tcp::socket next = acceptor_.accept(failed);
      if (!failed) held_.push_back(std::move(next));
    }
    first_batch_ = static_cast<int>(held_.size());
  }
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
  int first_batch_ = 0;
};

// The host's answer to a handshake already sent, or nothing.
asio::awaitable<std::optional<uint8_t>> read_status(BiStream& s) {
  std::array<uint8_t, 1> status{};
  auto r = co_await s.recv.read_exact(status);
  if (!r) co_return std::nullopt;
  co_return status[0];
}

// Streams of one burst in the test below.
constexpr int BURST = 32;

TEST(HostProtocol, ABurstOfStreamsReachesTheAppServerTogether) {
  // A client's application opens many connections at once (h2load -c 100,
  // a browser): their streams' handshakes arrive at the host in one packet.
  // The host must reach the App Server for all of them together, not one
  // per turn of its loop: an App Server that accepts one connection per
  // turn of its own, while the first ones already keep it busy, would
  // otherwise answer the last ones only after hundreds of milliseconds.
  // Every step between a stream's arrival and the host's connect to the App
  // Server (taking the stream, its permit, the access lock) must go without
  // a trip through the executor while nothing stands in its way.
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    BacklogServer app(ex);
    std::vector<std::string> peers;
    peers.push_back(public_key_of(overlay::testing::key(81)).to_text());
    Host host = co_await Host::start_with(app.addr(), peers);
    std::vector<std::shared_ptr<Endpoint>> keep;
    auto conn = co_await dial(81, host, keep);
    // The host learns of a stream with its first bytes: open them all, then
    // write every handshake in one turn, so that one flush carries them.
    std::vector<BiStream> streams;
    for (int i = 0; i < BURST; ++i) {
      auto s = co_await conn->open_bi();
      if (!s) throw std::runtime_error(s.error().message());
      streams.push_back(std::move(*s));
    }
    auto magic = std::span(reinterpret_cast<const uint8_t*>(HANDSHAKE_MAGIC.data()), HANDSHAKE_MAGIC.size());
    for (auto& s : streams) {
      EXPECT_TRUE(co_await s.send.write_all(magic));
      EXPECT_TRUE(co_await s.send.write_all(INVITE));
    }
    int ready = 0;
    for (auto& s : streams) {
      auto status = co_await read_status(s);
      if (status == STATUS_READY) ++ready;
    }
    EXPECT_EQ(ready, BURST);
    // Taken one per turn, the App Server's first look finds one or two; the
    // margin is for the kernel, which may finish a few loopback handshakes
    // late.
    EXPECT_GE(app.first_batch(), BURST / 2) << "connections waiting with the first: " << app.first_batch();
    std::filesystem::remove(host.state_path);
    co_return true;
  }());
}

TEST(HostLimits, TheEnvironmentRaisesOrLowersEitherLimit) {
  struct Case {
    const char* connections;
    const char* streams;
    std::optional<HostLimits> want;  // nothing: refused
    const char* error = "";
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, HostLimits{16, 128}},
      {"", "", HostLimits{16, 128}},
      {"64", "1024", HostLimits{64, 1024}},
      {"1", "1", HostLimits{1, 1}},
      {"65536", nullptr, HostLimits{65536, 128}},
      {"0", nullptr, std::nullopt, "QUORVELS_MAX_CONNECTIONS must be a whole number from 1 to 65536, not \"0\""},
      {nullptr, "65537", std::nullopt, "QUORVELS_MAX_STREAMS must be a whole number from 1 to 65536, not \"65537\""},
      {nullptr, "12x", std::nullopt, "QUORVELS_MAX_STREAMS must be a whole number from 1 to 65536, not \"12x\""},
      {"-5", nullptr, std::nullopt, "QUORVELS_MAX_CONNECTIONS must be a whole number from 1 to 65536, not \"-5\""},
      {nullptr, "99999999999999999999", std::nullopt,
       "QUORVELS_MAX_STREAMS must be a whole number from 1 to 65536, not \"99999999999999999999\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.connections ? tc.connections : "unset") + " / " + (tc.streams ? tc.streams : "unset"));
    test_support::ScopedEnv c("QUORVELS_MAX_CONNECTIONS",
                              tc.connections ? std::optional<std::string>(tc.connections) : std::nullopt);
    test_support::ScopedEnv s("QUORVELS_MAX_STREAMS", tc.streams ? std::optional<std::string>(tc.streams) : std::nullopt);
    auto got = host_limits_from_env();
    if (tc.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->connections, tc.want->connections);
      EXPECT_EQ(got->streams, tc.want->streams);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }
}

TEST(HostProtocol, HandshakeAnswersAndCloses) {
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    EchoServer app(ex);
    Host host = co_await Host::start_with(app.addr());
    std::vector<std::shared_ptr<Endpoint>> keep;

    // Wrong magic: status 0x00, then the connection is closed.
    auto wrong = co_await dial(20, host, keep);
    auto s1 = co_await wrong->open_bi();
    auto st1 = co_await handshake(*s1, "QUORVEL2", INVITE);
    auto why1 = co_await closed_within(wrong, std::chrono::milliseconds(5000));
    EXPECT_TRUE(!st1 || *st1 == STATUS_REJECTED);
    EXPECT_TRUE(why1 && why1->reason == "endpoint is not paired" && why1->code == 1);

    // Only the magic, then the end of the stream: "invalid handshake".
    auto partial = co_await dial(21, host, keep);
    auto s2 = co_await partial->open_bi();
    auto magic = std::span(reinterpret_cast<const uint8_t*>(HANDSHAKE_MAGIC.data()), 8);
    co_await s2->send.write_all(magic);
    co_await s2->send.finish();
    auto why2 = co_await closed_within(partial, std::chrono::milliseconds(5000));
    EXPECT_TRUE(why2 && why2->reason == "invalid handshake" && why2->code == 1);

    // The right invite: ready, and bytes sent early reach the App Server.
    auto good = co_await dial(22, host, keep);
    auto s3 = co_await good->open_bi();
    co_await s3->send.write_all(magic);
    co_await s3->send.write_all(INVITE);
    co_await s3->send.write_all(overlay::testing::bytes("early bytes"));
    co_await s3->send.finish();
    std::array<uint8_t, 1> status{};
    auto r = co_await s3->recv.read_exact(status);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(status[0], STATUS_READY);
    auto echoed = co_await s3->recv.read_to_end(1024);
    EXPECT_TRUE(echoed.ok());
    if (echoed.ok()) {
      EXPECT_EQ(std::string(echoed->begin(), echoed->end()), "early bytes");
    }
    {
      auto guard = co_await host.access->lock();
      EXPECT_FALSE(guard->invite_pending());
      EXPECT_EQ(guard->state().peers.size(), 1u);
    }

    // The invite is used: a new endpoint is turned away at admission.
    auto late = co_await dial(23, host, keep);
    auto why4 = co_await closed_within(late, std::chrono::milliseconds(5000));
    EXPECT_TRUE(why4 && why4->reason == "endpoint is not paired");
    std::filesystem::remove(host.state_path);
    co_return true;
  }());
}

TEST(HostProtocol, AppServerDownAnswersUnavailableAndKeepsTheConnection) {
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto app = std::make_unique<EchoServer>(ex);
    SocketAddr target = app->addr();
    app->close();
    app.reset();
    Host host = co_await Host::start_with(target);
    std::vector<std::shared_ptr<Endpoint>> keep;
    auto conn = co_await dial(30, host, keep);
    auto s1 = co_await conn->open_bi();
    auto st1 = co_await handshake(*s1, HANDSHAKE_MAGIC, INVITE);
    EXPECT_EQ(st1, STATUS_UNAVAILABLE);
    auto rest = co_await s1->recv.read_to_end(16);
    EXPECT_TRUE(rest.ok() && rest->empty());
    EXPECT_FALSE(conn->close_reason());
    // The client was paired by that handshake, so the next stream on the
    // same connection is still welcome.
    auto s2 = co_await conn->open_bi();
    auto st2 = co_await handshake(*s2, HANDSHAKE_MAGIC, INVITE);
    EXPECT_EQ(st2, STATUS_UNAVAILABLE);
    std::filesystem::remove(host.state_path);
    co_return true;
  }());
}

TEST(HostProtocol, StalledHandshakeTimesOutAndEndsEveryStream) {
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    EchoServer app(ex);
    auto clock = testing::FakeClock::make();
    Host host = co_await Host::start_with(app.addr(), {}, clock->clock());
    std::vector<std::shared_ptr<Endpoint>> keep;
    auto conn = co_await dial(50, host, keep);
    // A relaying stream first: its limits were met, none of its waits is left.
    auto busy = co_await conn->open_bi();
    auto st = co_await handshake(*busy, HANDSHAKE_MAGIC, INVITE);
    EXPECT_EQ(st, STATUS_READY);
    // Then 39 bytes and silence; the stream's task arms its limit.
    auto stalled = co_await conn->open_bi();
    std::vector<uint8_t> almost(39, 1);
    co_await stalled->send.write_all(almost);
    auto armed = [&] { return clock->pending() == 1; };
    const bool was_armed = co_await overlay::testing::wait_until(armed);
    EXPECT_TRUE(was_armed);
    // Just before the limit nothing happens...
    clock->advance(HANDSHAKE_TIMEOUT - std::chrono::milliseconds(1));
    co_await overlay::testing::settle(clock);
    EXPECT_EQ(clock->pending(), 1u);
    EXPECT_FALSE(conn->close_reason());
    // ...at the limit the connection is closed, and every stream with it.
    clock->advance(std::chrono::milliseconds(1));
    auto why = co_await closed_within(conn, std::chrono::seconds(60));
    EXPECT_TRUE(why && why->reason == "handshake timed out" && why->code == 1)
        << (why ? why->to_string() : "still open");
    std::array<uint8_t, 8> buf{};
    auto after = co_await busy->recv.read_some(buf);
    EXPECT_FALSE(after.ok());
    std::filesystem::remove(host.state_path);
    co_return true;
  }());
}

}  // namespace
}  // namespace quorvels
