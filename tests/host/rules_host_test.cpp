// The host's rules:
// - its time limit on reaching the App Server, on a fake clock: an App
//   Server whose listen queue is full never answers a connect (the kernel
//   drops the SYNs), so only the limit can end the wait. Just before it the
//   client still waits for its status; at it the client is told the App
//   Server is unavailable, its stream ends, and the connection stays open;
// - a client that comes back while its older connection is still open
//   takes that connection's slot at once, and the older one is closed;
// - a stream that its client gave up on while it waited for a permit is
//   dropped unread (reading what it holds could only end the connection);
// - a client that paired on one stream of its connection is held to the
//   strangers' small share of the stream permits no more.
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>

#include "bridge/stream_handshake.hpp"
#include "host/host_protocol.hpp"
#include "identity/endpoint_id.hpp"
#include "platform/runtime.hpp"
#include "state/state_files.hpp"
#include "support/fake_clock.hpp"
#include "support/overlay_fixture.hpp"

namespace quorvels {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using overlay::BiStream;
using overlay::Connection;
using overlay::Endpoint;
using overlay::testing::run;
using overlay::testing::start;
using overlay::testing::wait_until;

constexpr std::array<uint8_t, 32> RULES_INVITE = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                                  5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6};

// A loopback listener that never accepts, its one-place queue taken by a
// connection of its own: every further connect to it hangs.
struct DeafAppServer {
  tcp::acceptor acceptor;
  tcp::socket filler;

  explicit DeafAppServer(asio::any_io_executor ex) : acceptor(ex), filler(ex) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
  }
  SocketAddr addr() const { return SocketAddr::from(acceptor.local_endpoint()); }
};

// Serves the host protocol on `host`, toward the App Server at `app`, with
// an access list of its own (in a state file named after `name`) that knows
// the peers `paired`. Returns the state file's path, for the test to remove.
std::string serve_host(Endpoint& host, asio::any_io_executor ex, SocketAddr app, std::string_view name, Clock clock = {},
                HostLimits limits = {}, std::vector<std::string> paired = {}) {
  const std::string state_path = (std::filesystem::temp_directory_path() /
                                  ("quorvels-host-rules-" + std::string(name) + std::to_string(getpid()) + ".json"))
                                     .string();
  HostState state{std::string(64, 'a'), std::move(paired)};
  auto access = std::make_shared<AsyncMutex<HostAccess>>(ex, state_path, state, RULES_INVITE);
  HostProtocol protocol = make_host_protocol(ex, access, app, std::move(clock), limits);
  host.serve(std::string(ALPN), [protocol](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    co_await protocol.accept(std::move(c));
  });
  return state_path;
}

// Reads the status byte into `status`, then sets `done`.
asio::awaitable<void> read_status(BiStream& s, std::shared_ptr<std::optional<uint8_t>> status,
                                  std::shared_ptr<std::atomic<bool>> done) {
  std::array<uint8_t, 1> b{};
  auto r = co_await s.recv.read_exact(b);
  if (r) *status = b[0];
  *done = true;
}

// The status byte, or nothing when the stream fails or none came within
// `limit` of real time (a guard for a host that never answers).
asio::awaitable<std::optional<uint8_t>> status_within(BiStream& s, std::chrono::milliseconds limit) {
  auto status = std::make_shared<std::optional<uint8_t>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_status(s, status, done), asio::detached);
  (void)co_await wait_until([&] { return done->load(); }, limit);
  co_return done->load() ? *status : std::nullopt;
}

TEST(HostRules, AnAppServerThatNeverAnswersIsGivenUpOnAtTheConnectLimit) {
  struct Seen {
    bool waiting_before_limit = false;
    std::optional<uint8_t> status;
    bool stream_ended = false;
    bool connection_open = false;
  };
  Seen seen = run([]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    DeafAppServer app(ex);
    auto clock = testing::FakeClock::make();
    auto host = co_await start(1);
    const std::string state_path = serve_host(*host, ex, app.addr(), "", clock->clock());
    auto client = co_await start(2);
    auto dialled = co_await client->dial(host->addr(), std::string(ALPN));
    if (!dialled) throw std::runtime_error(dialled.error().message());
    auto conn = *dialled;
    auto opened = co_await conn->open_bi();
    if (!opened) throw std::runtime_error("open_bi failed");
    BiStream s = std::move(*opened);
    auto magic = std::span(reinterpret_cast<const uint8_t*>(HANDSHAKE_MAGIC.data()), HANDSHAKE_MAGIC.size());
    if (!co_await s.send.write_all(magic) || !co_await s.send.write_all(RULES_INVITE)) {
      throw std::runtime_error("handshake write failed");
    }
    // The invite paired the client (the state file names it), and the
    // handshake's limit made way for the connect's: one wait, armed.
    auto connecting = [&] {
      std::error_code ec;
      return std::filesystem::file_size(state_path, ec) > 0 && !ec && clock->pending() == 1;
    };
    const bool started = co_await wait_until(connecting);
    if (!started) throw std::runtime_error("the host never started connecting to the App Server");

    Seen out;
    clock->advance(APP_SERVER_CONNECT_TIMEOUT - std::chrono::milliseconds(1));
    co_await overlay::testing::settle(clock);
    out.waiting_before_limit = clock->pending() == 1;
    clock->advance(std::chrono::milliseconds(2));
    out.status = co_await status_within(s, std::chrono::milliseconds(5000));
    if (out.status) {
      auto rest = co_await s.recv.read_to_end(16);
      out.stream_ended = rest.ok() && rest->empty();
    }
    out.connection_open = !conn->close_reason().has_value();
    conn.reset();
    co_await client->close();
    co_await host->close();
    std::filesystem::remove(state_path);
    co_return out;
  }());
  EXPECT_TRUE(seen.waiting_before_limit) << "the connect was given up on before its limit";
  EXPECT_EQ(seen.status, std::optional<uint8_t>(STATUS_UNAVAILABLE));
  EXPECT_TRUE(seen.stream_ended);
  EXPECT_TRUE(seen.connection_open);
}

// A listener that never accepts, with room in its queue: connects to it
// complete (the kernel answers them), and that is all the host needs.
struct QuietAppServer {
  tcp::acceptor acceptor;
  explicit QuietAppServer(asio::any_io_executor ex) : acceptor(ex) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen(16);
  }
  SocketAddr addr() const { return SocketAddr::from(acceptor.local_endpoint()); }
};

asio::awaitable<std::optional<uint8_t>> handshake_status(BiStream& s) {
  auto magic = std::span(reinterpret_cast<const uint8_t*>(HANDSHAKE_MAGIC.data()), HANDSHAKE_MAGIC.size());
  if (!co_await s.send.write_all(magic) || !co_await s.send.write_all(RULES_INVITE)) co_return std::nullopt;
  co_return co_await status_within(s, std::chrono::milliseconds(10000));
}

TEST(HostRules, AClientThatComesBackTakesTheSlotOfItsOlderConnection) {
  // One connection slot. The client connects and pairs; then it comes back
  // (a new endpoint with the same key, as after a restart) while its older
  // connection is still open. The newcomer is served, and the older one is
  // closed: the host's answers to the client follow its newest address, so
  // the older one learns it from the stateless reset that its next packets
  // get (the reset token comes from the client's key: the newer endpoint
  // would reset it too).
  struct Seen {
    std::optional<uint8_t> first, second;
    std::optional<overlay::CloseReason> older;
  };
  Seen seen = run([]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    QuietAppServer app(ex);
    auto host = co_await start(1);
    const std::string state_path = serve_host(*host, ex, app.addr(), "back-", Clock{}, HostLimits{1, MAX_STREAMS});
    Seen out;
    auto before = co_await start(2);
    auto older = co_await before->dial(host->addr(), std::string(ALPN));
    if (!older) throw std::runtime_error(older.error().message());
    auto s1 = co_await (*older)->open_bi();
    if (!s1) throw std::runtime_error("open_bi failed");
    out.first = co_await handshake_status(*s1);
    auto after = co_await start(2);
    auto newer = co_await after->dial(host->addr(), std::string(ALPN));
    if (!newer) throw std::runtime_error(newer.error().message());
    auto s2 = co_await (*newer)->open_bi();
    if (!s2) throw std::runtime_error("open_bi failed");
    out.second = co_await handshake_status(*s2);
    // The older connection's packets now get no answer from the host but a
    // stateless reset (its answers follow the client's newest address).
    for (int i = 0; i < 200 && !(*older)->close_reason(); ++i) {
      const std::array<uint8_t, 1> byte{0};
      (void)co_await s1->send.write_all(byte);
      co_await overlay::testing::sleep_for(std::chrono::milliseconds(20));
    }
    out.older = (*older)->close_reason();
    older->reset();
    newer->reset();
    co_await before->close();
    co_await after->close();
    co_await host->close();
    std::filesystem::remove(state_path);
    co_return out;
  }());
  EXPECT_EQ(seen.first, std::optional<uint8_t>(STATUS_READY));
  EXPECT_EQ(seen.second, std::optional<uint8_t>(STATUS_READY)) << "the newcomer found no free slot";
  EXPECT_TRUE(seen.older.has_value()) << "the older connection was left open";
}

// An App Server that echoes what it reads until its end, then closes.
struct EchoingAppServer {
  tcp::acceptor acceptor;
  explicit EchoingAppServer(asio::any_io_executor ex)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, serve(acceptor), asio::detached);
  }
  SocketAddr addr() const { return SocketAddr::from(acceptor.local_endpoint()); }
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
  static asio::awaitable<void> serve(tcp::acceptor& a) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(as_value);
      if (ec) co_return;
      asio::co_spawn(a.get_executor(), echo(std::move(s)), asio::detached);
    }
  }
};

TEST(HostRules, AStreamGivenUpWhileItWaitedForAPermitIsDroppedUnread) {
  // One stream permit, held by a relaying stream of a paired client. Its
  // next stream sends three bytes of the magic and its end, and stops
  // reading: given up. Then the relaying stream ends and frees the permit.
  // Read, the given-up stream's bytes would be an incomplete handshake,
  // which ends the connection; dropped unread, the connection goes on and
  // its next stream is served.
  const std::string client_id = public_key_of(overlay::testing::key(2)).to_text();
  struct Seen {
    std::optional<uint8_t> busy, next;
    bool busy_ended = false;
    std::optional<overlay::CloseReason> closed;
  };
  Seen seen = run([&]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    EchoingAppServer app(ex);
    auto host = co_await start(1);
    const std::string state_path = serve_host(*host, ex, app.addr(), "given-up-", Clock{},
                                              HostLimits{MAX_CONNECTIONS, 1}, std::vector<std::string>(1, client_id));
    Seen out;
    auto client = co_await start(2);
    auto dialled = co_await client->dial(host->addr(), std::string(ALPN));
    if (!dialled) throw std::runtime_error(dialled.error().message());
    auto conn = *dialled;
    auto busy = co_await conn->open_bi();
    if (!busy) throw std::runtime_error("open_bi failed");
    out.busy = co_await handshake_status(*busy);
    auto given_up = co_await conn->open_bi();
    if (!given_up) throw std::runtime_error("open_bi failed");
    auto part = std::span(reinterpret_cast<const uint8_t*>(HANDSHAKE_MAGIC.data()), 3);
    if (!co_await given_up->send.write_all(part) || !co_await given_up->send.finish()) {
      throw std::runtime_error("write failed");
    }
    given_up->recv.stop(1);
    // The host answers the STOP_SENDING with a RESET_STREAM, and counts the
    // stream as given up once we acknowledge that. A byte echoed on the
    // busy stream comes back behind the RESET_STREAM, and the busy stream's
    // end goes behind the acknowledgement.
    const std::array<uint8_t, 1> ping{'x'};
    std::array<uint8_t, 1> pong{};
    if (!co_await busy->send.write_all(ping) || !co_await busy->recv.read_exact(pong)) {
      throw std::runtime_error("no echo on the busy stream");
    }
    if (!co_await busy->send.finish()) throw std::runtime_error("finish failed");
    auto rest = co_await busy->recv.read_to_end(16);
    out.busy_ended = rest.ok();
    auto next = co_await conn->open_bi();
    if (!next) throw std::runtime_error("open_bi failed");
    out.next = co_await handshake_status(*next);
    out.closed = conn->close_reason();
    conn.reset();
    co_await client->close();
    co_await host->close();
    std::filesystem::remove(state_path);
    co_return out;
  }());
  EXPECT_EQ(seen.busy, std::optional<uint8_t>(STATUS_READY));
  EXPECT_TRUE(seen.busy_ended);
  EXPECT_EQ(seen.next, std::optional<uint8_t>(STATUS_READY)) << "the stream after the given-up one was not served";
  EXPECT_FALSE(seen.closed.has_value()) << seen.closed->to_string();
}

TEST(HostRules, AClientPairedOnItsConnectionIsNoLongerHeldToTheStrangersShare) {
  // A stranger's streams take at most MAX_UNPAIRED_STREAMS permits at once.
  // The client pairs with its connection's first stream, which goes on
  // relaying; that many streams more, each relaying too, are all served.
  struct Seen {
    std::vector<std::optional<uint8_t>> statuses;
  };
  Seen seen = run([]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    QuietAppServer app(ex);
    auto host = co_await start(1);
    const std::string state_path = serve_host(*host, ex, app.addr(), "share-", Clock{});
    Seen out;
    auto client = co_await start(2);
    auto dialled = co_await client->dial(host->addr(), std::string(ALPN));
    if (!dialled) throw std::runtime_error(dialled.error().message());
    auto conn = *dialled;
    std::vector<BiStream> relaying;
    for (size_t i = 0; i < 1 + MAX_UNPAIRED_STREAMS; ++i) {
      auto s = co_await conn->open_bi();
      if (!s) throw std::runtime_error("open_bi failed");
      relaying.push_back(std::move(*s));
      out.statuses.push_back(co_await handshake_status(relaying.back()));
    }
    relaying.clear();
    conn.reset();
    co_await client->close();
    co_await host->close();
    std::filesystem::remove(state_path);
    co_return out;
  }());
  ASSERT_EQ(seen.statuses.size(), 1 + MAX_UNPAIRED_STREAMS);
  for (size_t i = 0; i < seen.statuses.size(); ++i) {
    EXPECT_EQ(seen.statuses[i], std::optional<uint8_t>(STATUS_READY)) << "stream " << i;
  }
}

}  // namespace
}  // namespace quorvels
