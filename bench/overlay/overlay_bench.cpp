// One stream between two overlay endpoints on loopback, in two processes:
// MB/s, and CPU seconds per GiB for the sender, the receiver and both; with
// --relay, the endpoints' only path is a local quorvels-relay, whose CPU
// seconds per GiB are measured as well.
//
// Usage: bench_overlay [MiB=1024] [--relay] [--no-gso] [--chunk KiB=256]
// The receiver (and the relay) are child processes; each endpoint measures
// its own CPU time. Direct, the sender dials the receiver's loopback
// address; with --relay, it dials the receiver's id at the relay's URL and
// nothing else, so every packet crosses the relay.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "overlay/endpoint.hpp"
#include "platform/log.hpp"

namespace asio = boost::asio;
using namespace quorvels;
using namespace quorvels::overlay;

namespace {

constexpr const char* ALPN = "quorvels/bench/1";

// What the command line asked for.
struct Settings {
  uint64_t mib = 1024;
  bool relay = false;
  bool gso = true;
  size_t chunk = 256 * 1024;
};

std::array<uint8_t, 32> key(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return k;
}

// User plus system CPU seconds of this process so far.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User plus system CPU seconds of another process, from /proc.
double cpu_seconds_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts quorvels-relay on a free loopback port; its pid and URL. The relay
// dies with this process.
std::pair<pid_t, std::string> start_relay() {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(QUORVELS_RELAY_BINARY, "quorvels-relay", "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  auto at = line.find("url=");
  if (at == std::string::npos) {
    std::fprintf(stderr, "quorvels-relay did not start: %s\n", line.c_str());
    std::exit(1);
  }
  return {pid, line.substr(at + 4, line.find(' ', at) - at - 4)};
}

// Loopback only; with a relay URL, that relay is the endpoint's home relay.
EndpointOptions options(const Settings& s, const std::string& relay) {
  EndpointOptions o;
  o.bind_addrs = {SocketAddr::v4_addr({127, 0, 0, 1}, 0)};
  o.gso = s.gso;
  if (!relay.empty()) o.relays = {relay};
  return o;
}

// Runs one coroutine to its end on an io_context of one thread, this one:
// an endpoint and its handles run on one thread, as in the bridge.
template <class F>
void run_io(F make_task) {
  asio::io_context io;
  asio::co_spawn(io, make_task(), [&](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "bench task failed\n");
    io.stop();
  });
  io.run();
}

// What the receiver tells the parent once it can be dialled: its UDP port
// (direct) or that it is online at the relay (port 0 then). A failed start
// writes nothing, so the parent's read comes up short.
void report_ready(int ready_fd, uint16_t port) {
  (void)!write(ready_fd, &port, sizeof(port));
  close(ready_fd);
}

// The receiver: reads the stream to its end, answers with the byte count and
// its CPU seconds, then waits for the sender to go.
void receiver(int ready_fd, const Settings& s, const std::string& relay) {
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = co_await start_endpoint(ex, key(1), options(s, relay));
    if (!ep) co_return;
    auto done = std::make_shared<bool>(false);
    size_t chunk = s.chunk;
    (*ep)->serve(ALPN, [chunk, done](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto bi = co_await c->accept_bi();
      if (!bi) co_return;
      double cpu0 = cpu_seconds();
      std::vector<uint8_t> buf(chunk);
      uint64_t total = 0;
      for (;;) {
        auto n = co_await bi->recv.read_some(buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      double cpu = cpu_seconds() - cpu0;
      std::string answer = std::to_string(total) + " " + std::to_string(cpu);
      auto st = co_await bi->send.write_all({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
      auto fin = co_await bi->send.finish();
      (void)st;
      (void)fin;
      (void)co_await c->closed();
      *done = true;
    });
    if (relay.empty()) {
      report_ready(ready_fd, (*ep)->bound_addrs().front().port);
    } else {
      auto online = co_await (*ep)->wait_online();
      if (!online) {
        close(ready_fd);
        co_await (*ep)->close();
        co_return;
      }
      report_ready(ready_fd, 0);
    }
    auto timer = asio::steady_timer(ex);
    while (!*done) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await (*ep)->close();
  });
}

// Parses the command line; unknown words are taken as the size in MiB.
Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--relay") {
      s.relay = true;
    } else if (a == "--no-gso") {
      s.gso = false;
    } else if (a == "--chunk" && i + 1 < argc) {
      s.chunk = std::strtoull(argv[++i], nullptr, 10) * 1024;
    } else {
      s.mib = std::strtoull(a.c_str(), nullptr, 10);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parse(argc, argv);
  install_logging();
  pid_t relay_pid = -1;
  std::string relay_url;
  if (s.relay) std::tie(relay_pid, relay_url) = start_relay();
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    receiver(fds[1], s, relay_url);
    _exit(0);
  }
  close(fds[1]);
  uint16_t port = 0;
  if (read(fds[0], &port, sizeof(port)) != sizeof(port)) return 1;
  close(fds[0]);

  const uint64_t total = s.mib << 20;
  double seconds = 0, sender_cpu = 0, receiver_cpu = 0, relay_cpu = 0;
  uint64_t received = 0;
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = co_await start_endpoint(ex, key(2), options(s, relay_url));
    if (!ep) co_return;
    EndpointAddr addr;
    addr.id = public_key_of(key(1));
    if (s.relay) addr.addrs.insert(RelayUrl{relay_url});
    else addr.addrs.insert(SocketAddr::v4_addr({127, 0, 0, 1}, port));
    auto conn = co_await (*ep)->dial(addr, ALPN);
    if (!conn) {
      std::fprintf(stderr, "dial failed: %s\n", conn.error().message().c_str());
      co_return;
    }
    auto bi = co_await (*conn)->open_bi();
    std::vector<uint8_t> buf(s.chunk);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 31 + 7);
    double cpu0 = cpu_seconds();
    double relay0 = s.relay ? cpu_seconds_of(relay_pid) : 0;
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent < total;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
      auto st = co_await bi->send.write_all(std::span(buf).first(n));
      if (!st) {
        std::fprintf(stderr, "write failed: %s\n", st.error().message().c_str());
        co_return;
      }
      sent += n;
    }
    auto fin = co_await bi->send.finish();
    (void)fin;
    auto answer = co_await bi->recv.read_to_end(100);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sender_cpu = cpu_seconds() - cpu0;
    if (s.relay) relay_cpu = cpu_seconds_of(relay_pid) - relay0;
    if (answer) std::sscanf(std::string(answer->begin(), answer->end()).c_str(), "%lu %lf", &received, &receiver_cpu);
    (*conn)->close(0, "done");
    co_await (*ep)->close();
  });
  waitpid(child, nullptr, 0);
  if (s.relay) {
    kill(relay_pid, SIGTERM);
    waitpid(relay_pid, nullptr, 0);
  }

  const double gib = static_cast<double>(total) / (1ull << 30);
  std::printf("overlay one stream %s%s: %lu MiB in %.2f s = %.0f MB/s (received %s)\n",
              s.relay ? "through a local relay" : "on loopback", s.gso ? "" : " (no GSO)",
              static_cast<unsigned long>(s.mib), seconds, static_cast<double>(total) / seconds / 1e6,
              received == total ? "all" : "SHORT");
  if (s.relay) {
    std::printf("CPU per GiB: sender %.2f s, receiver %.2f s, relay %.2f s\n", sender_cpu / gib, receiver_cpu / gib,
                relay_cpu / gib);
  } else {
    std::printf("CPU per GiB: sender %.2f s, receiver %.2f s, both %.2f s\n", sender_cpu / gib, receiver_cpu / gib,
                (sender_cpu + receiver_cpu) / gib);
  }
  return received == total ? 0 : 1;
}
