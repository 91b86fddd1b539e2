// Relay links through a real HTTP proxy (tinyproxy from Debian).
#include "overlay/dial/http_proxy_dialer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/relay_process.hpp"

namespace quorvels::overlay {
namespace {

using test_support::RelayProcess;

uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// tinyproxy in the foreground with a throw-away configuration.
class Tinyproxy {
 public:
  explicit Tinyproxy(std::string extra_config = "") : port_(free_tcp_port()) {
    dir_ = std::filesystem::temp_directory_path() / ("quorvels-tinyproxy-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(port_));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                           << "MaxClients 20\nLogLevel Critical\n" << extra_config;
    std::string conf = (dir_ / "tinyproxy.conf").string();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it accepts connections. A bounded poll: tinyproxy says
    // nothing when it starts listening.
    for (int i = 0; i < 200; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("tinyproxy did not start");
  }
  ~Tinyproxy() {
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

std::shared_ptr<RelayClient> connect_via(asio::io_context& io, const RelayProcess& relay, uint32_t seed,
                                         const std::string& proxy, Error* failure = nullptr) {
  RelayClientOptions options;
  options.url = relay.url();
  options.secret_seed = test_support::seed_of(seed);
  options.dial = proxy_dialer(parse_url(proxy).value());
  auto r = test_support::run(io, RelayClient::connect(options));
  if (!r.ok()) {
    if (failure) *failure = r.error();
    return nullptr;
  }
  return *r;
}

TEST(RelayProxy, LinkWorksThroughTinyproxy) {
  RelayProcess relay;
  Tinyproxy proxy;
  asio::io_context io;
  auto proxied = connect_via(io, relay, 1, proxy.url());
  ASSERT_TRUE(proxied);
  auto direct = test_support::connect_client(io, relay, 2);
  ASSERT_TRUE(proxied->send(test_support::id_of(2), test_support::bytes_of("through the proxy")));
  auto p = test_support::next_packet(io, *direct);
  EXPECT_EQ(p.src, test_support::id_of(1));
  EXPECT_EQ(std::string(p.data.begin(), p.data.end()), "through the proxy");
  ASSERT_TRUE(direct->send(test_support::id_of(1), test_support::bytes_of("and back")));
  auto q = test_support::next_packet(io, *proxied);
  EXPECT_EQ(std::string(q.data.begin(), q.data.end()), "and back");
  proxied->close();
  direct->close();
}

TEST(RelayProxy, RefusedTunnelIsReported) {
  RelayProcess relay;
  Tinyproxy proxy("ConnectPort 443\n");  // the relay's port is not allowed
  asio::io_context io;
  Error failure("none");
  auto link = connect_via(io, relay, 3, proxy.url(), &failure);
  EXPECT_FALSE(link);
  bool named = false;
  for (const auto& m : failure.chain()) named = named || m.find("proxy refused the tunnel: HTTP/1.") != std::string::npos;
  EXPECT_TRUE(named) << failure.message();
  // The proxy turned the tunnel away, not the relay this endpoint.
  EXPECT_EQ(failure.kind(), ErrorKind::other) << failure.message();
}

TEST(RelayProxy, ConnectRequestNamesTheRelayAndCarriesCredentials) {
  RelayTarget v4{false, "127.0.0.1", 3340, "127.0.0.1:3340"};
  RelayTarget v6{true, "::1", 443, "[::1]"};
  EXPECT_EQ(connect_request(v4, parse_url("http://proxy:3128").value()),
            "CONNECT 127.0.0.1:3340 HTTP/1.1\r\nHost: 127.0.0.1:3340\r\n\r\n");
  EXPECT_EQ(connect_request(v6, parse_url("http://user:p%40ss@proxy:3128").value()),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
}

TEST(RelayProxy, OnlyAWellFormed2xxStatusLineOpensTheTunnel) {
  EXPECT_TRUE(connect_succeeded("HTTP/1.1 200 Connection established\r\n\r\n"));
  EXPECT_TRUE(connect_succeeded("HTTP/1.0 200\r\n\r\n"));
  EXPECT_TRUE(connect_succeeded("HTTP/1.1 204 No Content\r\nVia: proxy\r\n\r\n"));
  EXPECT_FALSE(connect_succeeded("HTTP/1.1 403 Forbidden\r\n\r\n"));
  // A status cut short: the line ends after "2" (found by fuzzing).
  EXPECT_FALSE(connect_succeeded("HTTP/1.1 2\r\n\r\n"));
  EXPECT_FALSE(connect_succeeded("HTTP/1.1 20\r\n\r\n"));
  EXPECT_FALSE(connect_succeeded("HTTP/1.1 2000\r\n\r\n"));
  EXPECT_FALSE(connect_succeeded("HTTP/1.1 2x0 OK\r\n\r\n"));
  EXPECT_FALSE(connect_succeeded("HTTP/1.1  200 OK\r\n\r\n"));
  EXPECT_FALSE(connect_succeeded("HTTP/1. 200 OK\r\n\r\n"));
  // A 2xx only in a header line does not count.
  EXPECT_FALSE(connect_succeeded("HTTP/1.1\r\nX: 200 OK\r\n\r\n"));
  EXPECT_FALSE(connect_succeeded("ICY 200 OK\r\n\r\n"));
  EXPECT_FALSE(connect_succeeded(""));
}

// A proxy of the test's own on one connection: it reads the CONNECT
// request, answers with `answer` in one write, and holds the connection.
asio::awaitable<void> answer_connect(asio::ip::tcp::acceptor* acceptor, asio::ip::tcp::socket* held,
                                     std::string answer) {
  co_await acceptor->async_accept(*held, asio::use_awaitable);
  asio::streambuf request;
  co_await asio::async_read_until(*held, request, "\r\n\r\n", asio::use_awaitable);
  co_await asio::async_write(*held, asio::buffer(answer), asio::use_awaitable);
}

TEST(RelayProxy, BytesFromTheProxyBeforeTheTunnelIsUsedRefuseIt) {
  // Read with the reply, past its end, they would be lost; and a relay never
  // speaks first on a link. A proxy that sends them is no tunnel.
  struct Case {
    const char* name;
    std::string answer;
    bool opens;
  };
  const Case cases[] = {
      {"the reply alone", "HTTP/1.1 200 Connection established\r\n\r\n", true},
      {"bytes behind the reply", "HTTP/1.1 200 Connection established\r\n\r\nhello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket held(io);
    asio::co_spawn(io, answer_connect(&acceptor, &held, c.answer), [](std::exception_ptr) {});
    auto dialer = proxy_dialer(
        parse_url("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())).value());
    RelayTarget target{false, "127.0.0.1", 3340, "127.0.0.1:3340"};
    auto tunnel = test_support::run(io, dialer(target));
    EXPECT_EQ(tunnel.ok(), c.opens) << (tunnel.ok() ? std::string("the tunnel opened") : tunnel.error().message());
  }
}

}  // namespace
}  // namespace quorvels::overlay
