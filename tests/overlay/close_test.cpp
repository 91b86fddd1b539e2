// How connections are refused and how they end: wrong id, unknown ALPN,
// application closes with code and reason, released handles, an endpoint
// that goes before its connections, router shutdown, keep-alive, a
// vanished peer and a restarted one, handles kept after the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "support/fake_clock.hpp"
#include "support/overlay_fixture.hpp"

// Checks what each side of a connection learns when a dial fails or a connection ends. Each test
// hands a coroutine to run, which gathers what the client and the server handler saw into a plain
// value; the assertions follow once run has returned it. Server handlers pass their findings back
// through shared pointers, which the client side reads after its own end is known. The last two
// tests talk to a separate process instead of a second endpoint, because it can be killed without
// sending any farewell.
extern char** environ;

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;

struct RefusalCase {
  const char* name;
  bool wrong_id;
  const char* alpn;
  bool server_serves;
  const char* expected;  // part of the dial error
  // What decides whether the directory is asked for a newer address: only
  // someone else answering there (or nobody) is worth a lookup.
  ErrorKind kind;
  // The address is the id alone: nothing to dial.
  bool no_addrs = false;
};

class OverlayRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OverlayRefusal, DialFailsAndNoHandlerRuns) {
  const RefusalCase c = GetParam();
  std::atomic<int> handled{0};
  ErrorKind kind = ErrorKind::other;
  std::string error = run([&]() -> asio::awaitable<std::string> {
    auto server = co_await start(1);
    auto client = co_await start(2);
    if (c.server_serves) {
      server->serve(TEST_ALPN, [&handled](std::shared_ptr<Connection>) -> asio::awaitable<void> {
        ++handled;
        co_return;
      });
    }
    EndpointAddr addr = server->addr();
    if (c.wrong_id) addr.id = public_key_of(key(9));
    if (c.no_addrs) addr.addrs.clear();
    auto conn = co_await client->dial(addr, c.alpn);
    std::string out = conn ? "connected" : conn.error().message() + " / " + conn.error().chain().back();
    if (!conn) kind = conn.error().kind();
    co_await client->close();
    co_await server->close();
    co_return out;
  }());
  EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  EXPECT_EQ(kind, c.kind) << error;
  EXPECT_EQ(handled.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayRefusal,
    ::testing::Values(RefusalCase{"WrongId", true, TEST_ALPN, true, "the remote endpoint is not", ErrorKind::wrong_peer},
                      RefusalCase{"UnknownAlpn", false, "quorvels/other/1", true,
                                  "the remote endpoint does not serve quorvels/other/1", ErrorKind::other},
                      RefusalCase{"NothingServed", false, TEST_ALPN, false,
                                  "the remote endpoint does not serve quorvels/test/1", ErrorKind::other},
                      RefusalCase{"NoAddress", false, TEST_ALPN, true, "no direct address reachable",
                                  ErrorKind::unreachable, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The handler closes as soon as it gets the connection, so the client's closed() ends without the
// client sending anything. Both sides must hold the same reason text but differ in kind:
// closed_by_peer here, closed_locally on the server.
TEST(OverlayClose, PeerSeesTheCodeAndReasonOfAnApplicationClose) {
  struct Outcome {
    CloseReason client_sees;
    std::string open_error;
    std::optional<CloseReason> server_sees;
  };
  Outcome out = run([]() -> asio::awaitable<Outcome> {
    auto server_reason = std::make_shared<std::optional<CloseReason>>();
    auto on_server = [server_reason](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      c->close(1, "endpoint is not paired");
      *server_reason = c->close_reason();  // at once, without waiting
      co_return;
    };
    auto pair = co_await connect_pair(std::move(on_server));
    Outcome o;
    o.client_sees = co_await pair.conn->closed();
    // Opening a stream on an ended connection must fail with the close itself as the message, code
    // and reason included, not with a general error.
    auto bi = co_await pair.conn->open_bi();
    o.open_error = bi ? "opened" : bi.error().message();
    o.server_sees = *server_reason;
    co_await pair.close();
    co_return o;
  }());
  EXPECT_EQ(out.client_sees.kind, CloseReason::Kind::closed_by_peer);
  EXPECT_EQ(out.client_sees.code, 1u);
  EXPECT_EQ(out.client_sees.reason, "endpoint is not paired");
  EXPECT_EQ(out.open_error, "closed by peer with code 1: endpoint is not paired");
  ASSERT_TRUE(out.server_sees);
  EXPECT_EQ(out.server_sees->kind, CloseReason::Kind::closed_locally);
  EXPECT_EQ(out.server_sees->reason, "endpoint is not paired");
}

TEST(OverlayClose, APeersCloseReasonIsShownEscaped) {
  // Whatever the peer puts in its reason, what we show of it is one line
  // that cannot drive the terminal.
  const std::string hostile = "\x1b]0;PWNED\x07\x1b[2J\x1b[31mFAKE-LOG-LINE\nError: INJECTED\xff";
  CloseReason seen = run([hostile]() -> asio::awaitable<CloseReason> {
    auto on_server = [hostile](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      c->close(7, hostile);
      co_return;
    };
    auto pair = co_await connect_pair(std::move(on_server));
    CloseReason r = co_await pair.conn->closed();
    co_await pair.close();
    co_return r;
  }());
  EXPECT_EQ(seen.kind, CloseReason::Kind::closed_by_peer);
  EXPECT_EQ(seen.code, 7u);
  EXPECT_EQ(seen.to_string(),
            "closed by peer with code 7: \\x1b]0;PWNED\\x07\\x1b[2J\\x1b[31mFAKE-LOG-LINE\\nError: INJECTED\\xff");
}

// One thread runs the test, so that the order of what it starts is the order
// in which it happens: the read below is waiting on the endpoint's strand
// before the close is made.
TEST(OverlayClose, LocalCloseEndsEveryStreamAtOnce) {
  struct Outcome {
    std::optional<CloseReason> right_after;
    std::string pending_read;
    std::string later_write;
    CloseReason server_sees;
  };
  Outcome out = run([]() -> asio::awaitable<Outcome> {
    // Written on the endpoints' threads, polled here: each result is
    // published by its atomic flag.
    struct Seen {
      CloseReason reason;
      std::string text;
      std::atomic<bool> done{false};
    };
    auto server_seen = std::make_shared<Seen>();
    auto on_server = [server_seen](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto bi = co_await c->accept_bi();  // keep the stream open, send nothing
      server_seen->reason = co_await c->closed();
      server_seen->done = true;
    };
    auto pair = co_await connect_pair(std::move(on_server));
    Outcome o;
    auto bi = co_await pair.conn->open_bi();
    std::array<uint8_t, 1> one{1};
    (void)co_await bi->send.write_all(one);
    // A read that waits, ended by the close.
    auto ex = co_await asio::this_coro::executor;
    auto read_seen = std::make_shared<Seen>();
    auto reader = [](RecvStream* r, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
      std::array<uint8_t, 8> buf{};
      auto n = co_await r->read_some(buf);
      seen->text = n ? "data" : n.error().message();
      seen->done = true;
    };
    asio::co_spawn(ex, reader(&bi->recv, read_seen), [](std::exception_ptr) {});
    // The reader runs first, up to the start of its read on the endpoint's
    // strand; a question asked on that strand after it is answered once the
    // read waits there.
    co_await asio::post(ex, asio::use_awaitable);
    (void)co_await pair.conn->unread_bytes();
    pair.conn->close(7, "bye");
    o.right_after = pair.conn->close_reason();
    auto read_done = [&] { return read_seen->done.load(); };
    (void)co_await wait_until(read_done);
    o.pending_read = read_seen->text;
    auto st = co_await bi->send.write_all(one);
    o.later_write = st ? "written" : st.error().message();
    auto server_done = [&] { return server_seen->done.load(); };
    (void)co_await wait_until(server_done);
    o.server_sees = server_seen->reason;
    co_await pair.close();
    co_return o;
  }());
  ASSERT_TRUE(out.right_after);
  EXPECT_EQ(out.right_after->kind, CloseReason::Kind::closed_locally);
  EXPECT_EQ(out.right_after->code, 7u);
  EXPECT_EQ(out.pending_read, "closed locally with code 7: bye");
  EXPECT_EQ(out.later_write, "closed locally with code 7: bye");
  EXPECT_EQ(out.server_sees.kind, CloseReason::Kind::closed_by_peer);
  EXPECT_EQ(out.server_sees.reason, "bye");
}

// No close call is made here. Dropping the client's handle must end the connection by itself, and
// the server sees it as a close by the peer with code 0.
TEST(OverlayClose, ReleasingTheLastHandleClosesTheConnection) {
  CloseReason seen = run([]() -> asio::awaitable<CloseReason> {
    auto server_reason = std::make_shared<std::optional<CloseReason>>();
    auto on_server = [server_reason](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      *server_reason = co_await c->closed();
    };
    auto pair = co_await connect_pair(std::move(on_server));
    pair.conn.reset();
    auto done = [&] { return server_reason->has_value(); };
    (void)co_await wait_until(done);
    // If no reason was recorded, the fallback kind timed_out makes the closed_by_peer check below
    // fail instead of reading an empty optional.
    CloseReason r = server_reason->value_or(CloseReason{CloseReason::Kind::timed_out});
    co_await pair.close();
    co_return r;
  }());
  EXPECT_EQ(seen.kind, CloseReason::Kind::closed_by_peer);
  EXPECT_EQ(seen.code, 0u);
}

// The endpoint goes first: its connection ends with it, and the handles
// kept afterwards answer with that ending without reaching the endpoint
// that is no longer there.
TEST(OverlayClose, HandlesOutliveTheirEndpoint) {
  struct Outcome {
    CloseReason local;
    std::string open_after;
    std::string write_after;
    std::string read_after;
    CloseReason server_sees;
  };
  Outcome out = run([]() -> asio::awaitable<Outcome> {
    auto server_reason = std::make_shared<std::optional<CloseReason>>();
    auto on_server = [server_reason](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto bi = co_await c->accept_bi();
      *server_reason = co_await c->closed();
    };
    auto pair = co_await connect_pair(std::move(on_server));
    auto bi = co_await pair.conn->open_bi();
    std::array<uint8_t, 1> one{1};
    (void)co_await bi->send.write_all(one);
    pair.client.reset();  // no close: the endpoint's last handle just goes
    Outcome o;
    o.local = co_await pair.conn->closed();
    // The endpoint's shut-down runs on its strand, where it ended the
    // connection: a question asked there after the end is answered once the
    // shut-down has finished.
    (void)co_await pair.conn->unread_bytes();
    auto again = co_await pair.conn->open_bi();
    o.open_after = again ? "opened" : again.error().message();
    auto st = co_await bi->send.write_all(one);
    o.write_after = st ? "written" : st.error().message();
    std::array<uint8_t, 8> buf{};
    auto n = co_await bi->recv.read_some(buf);
    o.read_after = n ? "data" : n.error().message();
    pair.conn->close(1, "too late");
    auto done = [&] { return server_reason->has_value(); };
    (void)co_await wait_until(done);
    o.server_sees = server_reason->value_or(CloseReason{CloseReason::Kind::timed_out});
    pair.conn.reset();
    co_await pair.server->close();
    co_return o;
  }());
  EXPECT_EQ(out.local.kind, CloseReason::Kind::closed_locally);
  EXPECT_EQ(out.local.reason, "endpoint closed");
  EXPECT_EQ(out.open_after, "closed locally with code 0: endpoint closed");
  EXPECT_EQ(out.write_after, "closed locally with code 0: endpoint closed");
  EXPECT_EQ(out.read_after, "closed locally with code 0: endpoint closed");
  EXPECT_EQ(out.server_sees.kind, CloseReason::Kind::closed_by_peer);
  EXPECT_EQ(out.server_sees.reason, "endpoint closed");
}

// The endpoint lets go of a connection once it has ended, whoever still
// holds its handles: they answer from what they kept. Bytes that arrived
// before the end can still be read, then reads fail with why it ended. The
// client's clock is a fake one: its draining period is stepped past.
TEST(OverlayClose, HandlesAnswerAfterTheirConnectionIsGone) {
  struct Outcome {
    CloseReason local;
    std::string first_read;
    std::string buffered_read;
    std::string read_after;
    std::string write_after;
    std::string open_after;
    CloseReason closed_again;
    uint64_t buffered_before_close = 0;
  };
  Outcome out = run([]() -> asio::awaitable<Outcome> {
    auto on_server = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto bi = co_await c->accept_bi();
      if (!bi) co_return;
      std::array<uint8_t, 1> opening{};
      (void)co_await bi->recv.read_exact(opening);
      const std::string hello = "hello";
      (void)co_await bi->send.write_all(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      std::array<uint8_t, 1> go{};
      (void)co_await bi->recv.read_exact(go);
      c->close(7, "bye");
      (void)co_await c->closed();
    };
    auto clock = quorvels::testing::FakeClock::make();
    EndpointOptions client_opts = loopback_options();
    client_opts.clock = clock->clock();
    auto pair = co_await connect_pair(std::move(on_server), loopback_options(), client_opts);
    auto bi = co_await pair.conn->open_bi();
    Outcome o;
    std::array<uint8_t, 1> one{1};
    (void)co_await bi->send.write_all(one);  // opens the stream
    std::array<uint8_t, 1> first{};
    auto got = co_await bi->recv.read_exact(first);
    o.first_read = got ? std::string(1, static_cast<char>(first[0])) : got.error().message();
    // The rest of "hello" waits in the receive buffer before the close. A
    // bounded poll: nothing tells of bytes that arrive for no reader.
    uint64_t buffered = 0;
    for (int polls = 0; polls < 60000 && buffered < 4; ++polls) {
      buffered = co_await pair.conn->unread_bytes();
      if (buffered < 4) co_await sleep_for(1ms);
    }
    o.buffered_before_close = buffered;
    (void)co_await bi->send.write_all(one);  // now the server closes
    o.local = co_await pair.conn->closed();
    // Draining lasts three probe timeouts of the client's clock; afterwards
    // the core is gone.
    clock->advance(std::chrono::seconds(10));
    co_await settle(clock);
    std::array<uint8_t, 16> buf{};
    auto n = co_await bi->recv.read_some(buf);
    o.buffered_read = n ? std::string(reinterpret_cast<const char*>(buf.data()), *n) : n.error().message();
    n = co_await bi->recv.read_some(buf);
    o.read_after = n ? "data" : n.error().message();
    auto st = co_await bi->send.write_all(one);
    o.write_after = st ? "written" : st.error().message();
    auto again = co_await pair.conn->open_bi();
    o.open_after = again ? "opened" : again.error().message();
    o.closed_again = co_await pair.conn->closed();
    co_await pair.close();
    co_return o;
  }());
  EXPECT_EQ(out.local.kind, CloseReason::Kind::closed_by_peer);
  EXPECT_EQ(out.first_read, "h");
  EXPECT_EQ(out.buffered_before_close, 4u);
  EXPECT_EQ(out.buffered_read, "ello");
  EXPECT_EQ(out.read_after, "closed by peer with code 7: bye");
  EXPECT_EQ(out.write_after, "closed by peer with code 7: bye");
  EXPECT_EQ(out.open_after, "closed by peer with code 7: bye");
  EXPECT_EQ(out.closed_again, out.local);
}

// Shutting down the router leaves the server endpoint itself running. It can still answer the
// second dial, which therefore fails with a "does not serve" refusal and not with a timeout.
TEST(OverlayClose, RouterShutdownClosesServedConnectionsAndRefusesNewOnes) {
  struct Outcome {
    CloseReason existing;
    std::string new_dial;
  };
  Outcome out = run([]() -> asio::awaitable<Outcome> {
    auto on_server = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> { (void)co_await c->closed(); };
    auto pair = co_await connect_pair(std::move(on_server));
    co_await pair.server->shutdown_router();
    Outcome o;
    o.existing = co_await pair.conn->closed();
    auto addr = pair.server->addr();
    auto again = co_await pair.client->dial(addr, TEST_ALPN);
    o.new_dial = again ? "connected" : again.error().message() + " / " + again.error().chain().back();
    co_await pair.close();
    co_return o;
  }());
  EXPECT_EQ(out.existing.kind, CloseReason::Kind::closed_by_peer);
  EXPECT_EQ(out.existing.reason, "router shut down");
  EXPECT_NE(out.new_dial.find("does not serve"), std::string::npos) << out.new_dial;
}

// The helper peer process of tests/overlay/peer.
class PeerProcess {
 public:
  // Starts the peer with `key_byte` on 127.0.0.1:`port`; returns its port.
  uint16_t start(uint8_t key_byte, uint16_t port) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr becomes the write end of the pipe, which is where the parent reads the
    // ready line.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string path = std::string(QUORVELS_BINARY_DIR) + "/tests/overlay_test_peer";
    // to_string promotes the byte to int, so key 5 and port 0 become the arguments "5" and "0".
    // The strings are locals because argv points into them and they must live until the spawn call
    // returns.
    std::string k = std::to_string(key_byte), p = std::to_string(port);
    char* argv[] = {path.data(), k.data(), p.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start " + path);
    }
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, a peer that dies before reporting gives end
    // of file, so the scan below fails instead of blocking.
    close(fds[1]);
    // The read end stays open for the peer's life: it never sees a broken pipe.
    out_ = fdopen(fds[0], "r");
    unsigned got = 0;
    // Blocks until the peer prints its ready line, so a caller can dial as soon as start returns.
    // The port comes from that line, which matters when 0 was passed in.
    if (std::fscanf(out_, "ready %u", &got) != 1) throw std::runtime_error("the peer did not start");
    return static_cast<uint16_t>(got);
  }
  // SIGKILL cannot be caught, so the peer gets no chance to send a close. Calling this again, as
  // the destructor does, has no effect once pid_ is back to -1.
  void kill_now() {
    if (out_) {
      std::fclose(out_);
      out_ = nullptr;
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waits until the process has really ended and reaps it. Its socket is gone by then, which
    // lets a successor bind the same port.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~PeerProcess() {
    kill_now();
    if (out_) std::fclose(out_);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The key byte must be the one given to PeerProcess::start, because the id in the address is
// derived from it and a dial to another id is refused.
EndpointAddr peer_addr(uint8_t key_byte, uint16_t port) {
  EndpointAddr a;
  a.id = public_key_of(key(key_byte));
  a.addrs.insert(SocketAddr::v4_addr({127, 0, 0, 1}, port));
  return a;
}

TEST(OverlayClose, AVanishedPeerIsReportedAsTimedOut) {
  PeerProcess peer;
  uint16_t port = peer.start(5, 0);
  CloseReason seen = run([&]() -> asio::awaitable<CloseReason> {
    EndpointOptions quick = loopback_options();
    // Keep-alives are due every 300 ms, so about five fall within one idle period of 1500 ms. They
    // hold a live connection open, but unanswered ones must not postpone the timeout after the
    // peer is killed.
    quick.idle_timeout = 1500ms;
    quick.keep_alive = 300ms;
    auto client = co_await start(2, quick);
    auto conn = co_await client->dial(peer_addr(5, port), TEST_ALPN);
    if (!conn) throw std::runtime_error(conn.error().message() + " / " + conn.error().chain().back());
    auto bi = co_await (*conn)->open_bi();
    (void)co_await bi->send.write_all(bytes("ping"));
    // The four echoed bytes show traffic in both directions before the peer is killed.
    std::array<uint8_t, 4> back{};
    (void)co_await bi->recv.read_exact(back);
    peer.kill_now();
    CloseReason r = co_await (*conn)->closed();
    co_await client->close();
    co_return r;
  }());
  EXPECT_EQ(seen.kind, CloseReason::Kind::timed_out) << seen.to_string();
}

// The second process takes the same key and port as the first, so the client's address and
// expected id still fit, but it holds no state for the old connection. The client must learn of
// this as a reset and not as a timeout.
TEST(OverlayClose, ARestartedPeerResetsTheOldConnection) {
  PeerProcess first, second;
  uint16_t port = first.start(6, 0);
  CloseReason seen = run([&]() -> asio::awaitable<CloseReason> {
    auto client = co_await start(2);
    auto conn = co_await client->dial(peer_addr(6, port), TEST_ALPN);
    if (!conn) throw std::runtime_error(conn.error().message() + " / " + conn.error().chain().back());
    first.kill_now();
    second.start(6, port);
    // Our next packets reach a process that never knew this connection.
    auto bi = co_await (*conn)->open_bi();
    // The connection may already have ended by now, in which case no stream opens. closed() gives
    // the reason either way.
    if (bi) (void)co_await bi->send.write_all(bytes("anyone there?"));
    CloseReason r = co_await (*conn)->closed();
    co_await client->close();
    co_return r;
  }());
  EXPECT_EQ(seen.kind, CloseReason::Kind::reset) << seen.to_string();
}

}  // namespace
}  // namespace quorvels::overlay::testing
