// The host's time limit on reaching the App Server, on a fake clock: an App
// Server whose listen queue is full never answers a connect (the kernel
// drops the SYNs), so only the limit can end the wait. Just before it the
// client still waits for its status; at it the client is told the App
// Server is unavailable, its stream ends, and the connection stays open.
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>

#include "bridge/stream_handshake.hpp"
#include "host/host_protocol.hpp"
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
    const std::string state_path =
        (std::filesystem::temp_directory_path() / ("quorvels-host-rules-" + std::to_string(getpid()) + ".json"))
            .string();
    HostState state{std::string(64, 'a'), {}};
    auto access = std::make_shared<AsyncMutex<HostAccess>>(ex, state_path, state, RULES_INVITE);
    HostProtocol protocol = make_host_protocol(ex, access, app.addr(), clock->clock());
    host->serve(std::string(ALPN), [protocol](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      co_await protocol.accept(std::move(c));
    });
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

}  // namespace
}  // namespace quorvels
