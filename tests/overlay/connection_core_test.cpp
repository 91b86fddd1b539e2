// A QUIC connection built and driven with no endpoint: two path layers on
// loopback sockets and an owner of the test's own, which is all a
// connection may ask for (ConnectionOwner). A handshake, a stream both ways,
// a close, and the owner told of each.
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

#include "overlay/connection.hpp"
#include "overlay/quic/connection_core.hpp"
#include "overlay/quic/connection_owner.hpp"
#include "support/overlay_fixture.hpp"

namespace quorvels::overlay::testing {
namespace {

using namespace std::chrono_literals;

// Drives two connection owners, a client and a server, through one whole connection on a single
// strand. Each owner binds its own path layer and lends its context to its connections, which
// report back through adopt, on_accepted and on_finished. The server's packet handler turns
// Initials into connections, while the client's takes none. The test gathers what happens into one
// string and compares it once at the end, so a failure shows how far the run got.
constexpr std::string_view ALPN = "quorvels-test/core";

// Owns what an endpoint would: a path layer, a TLS identity, and the
// connections; records what the connections tell it.
class TestOwner final : public ConnectionOwner, public std::enable_shared_from_this<TestOwner> {
 public:
  // Builds the owner in steps, throwing if the identity or the socket cannot be made. Port 0 lets
  // the system pick a free port, which addr() reads back.
  static std::shared_ptr<TestOwner> make(const Strand& strand, uint8_t n) {
    auto self = std::make_shared<TestOwner>();
    auto tls = TlsIdentity::create(key(n));
    if (!tls) throw std::runtime_error(tls.error().message());
    self->tls_ = std::move(*tls);
    auto paths = PathLayer::bind(strand, std::vector<SocketAddr>(1, SocketAddr::v4_addr({127, 0, 0, 1}, 0)));
    if (!paths) throw std::runtime_error(paths.error().message());
    self->context_.emplace(ConnectionContext{strand.get_inner_executor(), strand, spdlog::default_logger(), Clock(),
                                             std::chrono::seconds(10), std::chrono::seconds(30),
                                             std::chrono::milliseconds(0), self->tls_.get(), {}, *paths});
    return self;
  }
  ~TestOwner() {
    // The list is moved out first because on_finished erases from connections, and an erase during
    // the loop would invalidate its iterators. The local copy also keeps each connection alive
    // until the loop ends.
    auto conns = std::exchange(connections, {});
    for (const auto& c : conns) c->end_with_endpoint();
    // context_ is still empty when make threw before filling it.
    if (context_) context_->paths->close();
  }

  // Serves incoming Initials: a new connection for each, as an endpoint does.
  void serve() {
    // The path layer keeps this handler and the owner keeps the path layer, so a strong pointer
    // here would be a cycle. shared_from_this also requires the owner to be held by a shared_ptr
    // already.
    std::weak_ptr<TestOwner> weak = shared_from_this();
    context_->paths->start([weak](UdpSocket*, const SocketAddr& from, std::span<uint8_t> packet,
                                  const ngtcp2_version_cid& vc, int decode_rv) {
      auto self = weak.lock();
      ngtcp2_pkt_hd hd{};
      // Version 0 covers short-header packets, which cannot open a connection. ngtcp2_accept fills
      // hd and returns nonzero for a packet that is no acceptable Initial.
      if (!self || decode_rv != 0 || vc.version == 0 || ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
      // accept sees only the parsed header, so the packet itself is fed in afterwards, followed by
      // the end of the burst.
      auto conn = ConnectionCore::accept(*self, from, hd, std::vector<std::string>(1, std::string(ALPN)));
      if (!conn) return;
      (*conn)->on_packet(from, packet, Clock().now_ns());
      (*conn)->on_receive_burst_end();
    });
  }
  void listen_only() {
    context_->paths->start([](UdpSocket*, const SocketAddr&, std::span<uint8_t>, const ngtcp2_version_cid&, int) {});
  }
  SocketAddr addr() const { return context_->paths->bound().front(); }
  EndpointId id() const { return tls_->id(); }

  const ConnectionContext& context() const override { return *context_; }
  std::vector<SocketAddr> local_addrs() const override { return context_->paths->bound(); }
  void adopt(std::shared_ptr<ConnectionCore> conn) override {
    // Counted apart from the list, which shrinks again in on_finished.
    ++adopted;
    connections.push_back(std::move(conn));
  }
  void on_accepted(const std::shared_ptr<ConnectionCore>& conn) override { accepted.push_back(Connection::wrap(conn)); }
  void on_finished(const std::shared_ptr<ConnectionCore>& conn) override {
    ++finished;
    std::erase(connections, conn);
  }

  std::vector<std::shared_ptr<ConnectionCore>> connections;
  std::vector<std::shared_ptr<Connection>> accepted;
  int adopted = 0;
  int finished = 0;

 private:
  // Declared before context_, which holds a raw pointer to it: members are destroyed in reverse
  // order, so the context goes first.
  std::unique_ptr<TlsIdentity> tls_;
  std::optional<ConnectionContext> context_;
};

TEST(ConnectionCoreAlone, AConnectionNeedsNoEndpointOnlyItsOwner) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::string result = run(
      []() -> asio::awaitable<std::string> {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        auto server = TestOwner::make(strand, 1);
        auto client = TestOwner::make(strand, 2);
        server->serve();
        client->listen_only();
        // Dialling runs on the strand that the owners and their connections share; the Waiter
        // carries the result back to the coroutine.
        auto dial = [&](Waiter<Result<std::shared_ptr<ConnectionCore>>> w) {
          w.complete(ConnectionCore::dial(*client, PeerPath::dialled({server->addr()}), server->id(),
                                          std::string(ALPN)));
        };
        auto core = co_await on_strand<Result<std::shared_ptr<ConnectionCore>>>(strand, std::move(dial));
        if (!core) co_return "dial: " + core.error().message();
        // The closure holds its own copy of the shared_ptr, not a reference to core.
        auto wait = [c = *core](Waiter<Status> w) { c->wait_established(std::move(w)); };
        Status up = co_await on_strand<Status>(strand, std::move(wait));
        if (!up) co_return "handshake: " + up.error().message();
        auto conn = Connection::wrap(*core);
        // The client can finish its handshake before the server has processed the client's last
        // flight, so acceptance is polled for.
        if (!(co_await wait_until([&] { return server->accepted.size() == 1; }, 10000ms))) co_return "not accepted";
        auto served = server->accepted.front();
        std::string out = served->remote_id() == client->id() ? "peer;" : "wrong peer;";

        auto bi = co_await conn->open_bi();
        if (!bi) co_return "open: " + bi.error().message();
        (void)co_await bi->send.write_all(bytes("ping"));
        (void)co_await bi->send.finish();
        // A QUIC stream becomes known to the peer only when a frame for it arrives, so the client
        // writes before the server accepts.
        auto in = co_await served->accept_bi();
        if (!in) co_return "accept: " + in.error().message();
        // read_to_end needs the sender's finish to know where the data ends; 100 is far above the
        // four bytes sent.
        auto got = co_await in->recv.read_to_end(100);
        out += got ? std::string(got->begin(), got->end()) + ";" : got.error().message() + ";";
        (void)co_await in->send.write_all(bytes("pong"));
        (void)co_await in->send.finish();
        auto back = co_await bi->recv.read_to_end(100);
        out += back ? std::string(back->begin(), back->end()) + ";" : back.error().message() + ";";

        conn->close(7, "done");
        auto seen = co_await served->closed();
        out += seen.to_string() + ";";
        (void)co_await conn->closed();
        // Checked while both owners still exist, so the counts come from the close and not from
        // the destructor. Requiring exactly 1 also catches a connection that reports its end
        // twice.
        auto both_finished = [&] { return client->finished == 1 && server->finished == 1; };
        out += co_await wait_until(both_finished, 10000ms) ? "finished" : "not finished";
        out += " adopted=" + std::to_string(client->adopted) + "," + std::to_string(server->adopted);
        co_return out;
      }());
  EXPECT_EQ(result, "peer;ping;pong;closed by peer with code 7: done;finished adopted=1,1");
}

}  // namespace
}  // namespace quorvels::overlay::testing
