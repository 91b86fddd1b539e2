// Abuse of the host's shared stream permits with real overlay endpoints on
// loopback: an endpoint that is not paired opens as many streams as the host
// has permits, sends 39 of the 40 handshake bytes on each and stalls. While
// an invite is pending any endpoint may try, so no pairing is needed for
// this. Streams of endpoints that are not paired hold only a small share of
// the permits: a paired client's stream is served at once, and the stalled
// connection is closed for its late handshake.
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "bridge/stream_handshake.hpp"
#include "host/host_protocol.hpp"
#include "platform/runtime.hpp"
#include "state/state_files.hpp"
#include "support/fake_clock.hpp"
#include "support/overlay_fixture.hpp"

namespace quorvels {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using overlay::BiStream;
using overlay::Connection;
using overlay::Endpoint;
using overlay::testing::run;
using overlay::testing::sleep_for;
using overlay::testing::start;

constexpr std::array<uint8_t, 32> ABUSE_INVITE = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// An App Server that answers every connection with one line and closes.
class GreetingServer {
 public:
  explicit GreetingServer(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  SocketAddr addr() const { return SocketAddr::from(acceptor_.local_endpoint()); }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(as_value);
      if (ec) co_return;
      static constexpr std::string_view HELLO = "hello\n";
      co_await asio::async_write(s, asio::buffer(HELLO), as_value);
    }
  }
  tcp::acceptor acceptor_;
};

asio::awaitable<std::shared_ptr<Connection>> dial(Endpoint& from, const Endpoint& host) {
  auto conn = co_await from.dial(host.addr(), std::string(ALPN));
  if (!conn) throw std::runtime_error(conn.error().message());
  co_return *conn;
}

// Sends a full handshake on `s`; false when the stream failed.
asio::awaitable<bool> send_handshake(BiStream& s) {
  auto magic = std::span(reinterpret_cast<const uint8_t*>(HANDSHAKE_MAGIC.data()), HANDSHAKE_MAGIC.size());
  auto w1 = co_await s.send.write_all(magic);
  auto w2 = co_await s.send.write_all(ABUSE_INVITE);
  co_return w1 && w2;
}

// The status byte that answers the handshake on `s`, or nullopt when the
// stream failed or `limit` (a guard for a broken host) passed first.
asio::awaitable<std::optional<uint8_t>> status_of(BiStream& s, std::chrono::milliseconds limit) {
  std::array<uint8_t, 1> status{};
  auto read = s.recv.read_exact(status);
  auto timer = sleep_for(limit);
  auto first = co_await (std::move(read) || std::move(timer));
  if (first.index() != 0 || !std::get<0>(first)) co_return std::nullopt;
  co_return status[0];
}

TEST(HostAbuse, AStrangerStallingStreamsHoldsOnlyItsShareOfThePermits) {
  run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    GreetingServer app(ex);
    auto paired = co_await start(61);
    auto stranger = co_await start(62);
    auto host_ep = co_await start(63);
    const std::string state_path = std::filesystem::temp_directory_path() /
                                   ("quorvels-stalled-" + std::to_string(getpid()) + ".json");
    HostState state{std::string(64, 'b'), {paired->id().to_text()}};
    auto access = std::make_shared<AsyncMutex<HostAccess>>(ex, state_path, state, ABUSE_INVITE);
    auto clock = testing::FakeClock::make();
    HostProtocol protocol = make_host_protocol(ex, access, app.addr(), clock->clock());
    // The host's side of the first connection, the stranger's.
    auto first_served = std::make_shared<std::shared_ptr<Connection>>();
    auto mu = std::make_shared<std::mutex>();
    host_ep->serve(std::string(ALPN), [protocol, first_served, mu](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      {
        std::lock_guard lock(*mu);
        if (!*first_served) *first_served = c;
      }
      co_await protocol.accept(std::move(c));
    });

    // As many streams as there are permits, each with 39 bytes, then quiet.
    auto hog = co_await dial(*stranger, *host_ep);
    std::vector<BiStream> stalled;
    std::vector<uint8_t> almost(39, 0x51);
    for (size_t i = 0; i < MAX_STREAMS; ++i) {
      auto s = co_await hog->open_bi();
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return false;
      co_await s->send.write_all(almost);
      stalled.push_back(std::move(*s));
    }
    // Only the stranger's share of them got a task, which armed its
    // handshake limit; the rest wait.
    auto share_armed = [&] { return clock->pending() == MAX_UNPAIRED_STREAMS; };
    const bool were_armed = co_await overlay::testing::wait_until(share_armed);
    EXPECT_TRUE(were_armed);
    // Every stream's bytes have reached the host, and those of the streams
    // that wait lie unread: nothing is left that could arm another limit.
    auto host_side = [&] {
      std::lock_guard lock(*mu);
      return *first_served;
    }();
    if (!host_side) throw std::runtime_error("the host never took the stranger's connection");
    const uint64_t waiting_bytes = (MAX_STREAMS - MAX_UNPAIRED_STREAMS) * almost.size();
    uint64_t unread = 0;
    for (int polls = 0; polls < 20000 && unread != waiting_bytes; ++polls) {
      unread = co_await host_side->unread_bytes();
      if (unread != waiting_bytes) co_await sleep_for(std::chrono::milliseconds(1));
    }
    host_side.reset();
    EXPECT_EQ(unread, waiting_bytes) << "the waiting streams' bytes were read";
    EXPECT_EQ(clock->pending(), MAX_UNPAIRED_STREAMS);
    EXPECT_FALSE(hog->close_reason());

    // The paired client is served at once, while the time stands still.
    auto conn = co_await dial(*paired, *host_ep);
    auto s = co_await conn->open_bi();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return false;
    const bool sent = co_await send_handshake(*s);
    EXPECT_TRUE(sent);
    auto status = co_await status_of(*s, std::chrono::seconds(20));
    EXPECT_EQ(status, STATUS_READY);
    auto greeting = co_await s->recv.read_to_end(64);
    EXPECT_TRUE(greeting.ok() && std::string(greeting->begin(), greeting->end()) == "hello\n");

    // The stalled handshakes run out of time and end the stranger's connection.
    clock->advance(HANDSHAKE_TIMEOUT);
    auto closed = [&] { return hog->close_reason().has_value(); };
    EXPECT_TRUE(co_await overlay::testing::wait_until(closed, std::chrono::milliseconds(20000)));
    auto why = hog->close_reason();
    EXPECT_TRUE(why && why->code == 1 && why->reason == "handshake timed out") << (why ? why->to_string() : "open");
    EXPECT_FALSE(conn->close_reason());
    std::filesystem::remove(state_path);
    co_return true;
  }());
}

}  // namespace
}  // namespace quorvels
