// One stream between two overlay endpoints on loopback, in two processes:
// MB/s, and CPU seconds per GiB for the sender, the receiver and both.
//
// Usage: overlay_throughput [MiB=1024] [--no-gso] [--chunk KiB=256]
// The receiver is a forked child; each side measures its own CPU time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "overlay/endpoint.hpp"
#include "platform/log.hpp"

namespace asio = boost::asio;
using namespace quorvels;
using namespace quorvels::overlay;

namespace {

// The receiver serves this name and the sender dials it, so the two uses must stay equal.
constexpr const char* ALPN = "quorvels/bench/1";

// Fixed keys, 1 for the receiver and 2 for the sender. The sender derives the receiver's id from
// key(1), so only the port has to cross the pipe.
std::array<uint8_t, 32> key(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return k;
}

// Covers all threads of the process since it started, so callers subtract two readings.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Port 0 lets the system pick a free port, which is why the receiver has to report the one it got.
EndpointOptions options(bool gso) {
  EndpointOptions o;
  o.bind_addrs = {SocketAddr::v4_addr({127, 0, 0, 1}, 0)};
  o.gso = gso;
  return o;
}

// The closure is held by value here until both threads are done, so the captures its coroutine
// uses stay alive throughout.
template <class F>
void run_io(F make_task) {
  asio::io_context io;
  asio::co_spawn(io, make_task(), [&](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "bench task failed\n");
    // Makes run() return in both threads, even while other work is pending; without it the join
    // could wait forever.
    io.stop();
  });
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
}

// The receiver: reads the stream to its end, answers with the byte count and
// its CPU seconds, then waits for the sender to go.
void receiver(int port_fd, bool gso, size_t chunk) {
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = co_await start_endpoint(ex, key(1), options(gso));
    // Nothing is written to the pipe here; the child's exit closes it, and the parent's read comes
    // up short.
    if (!ep) co_return;
    auto done = std::make_shared<bool>(false);
    (*ep)->serve(ALPN, [chunk, done](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto bi = co_await c->accept_bi();
      if (!bi) co_return;
      // Read after the stream is accepted, so endpoint start-up and the handshake are not counted.
      double cpu0 = cpu_seconds();
      std::vector<uint8_t> buf(chunk);
      uint64_t total = 0;
      for (;;) {
        auto n = co_await bi->recv.read_some(buf);
        // An error ends the loop just like the end of the stream; the lower total then tells the
        // sender.
        if (!n || *n == 0) break;
        total += *n;
      }
      double cpu = cpu_seconds() - cpu0;
      // Must match the sender's "%lu %lf" and fit its 100-byte limit, for example "1073741824
      // 3.250000".
      std::string answer = std::to_string(total) + " " + std::to_string(cpu);
      auto st = co_await bi->send.write_all({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
      auto fin = co_await bi->send.finish();
      (void)st;
      (void)fin;
      (void)co_await c->closed();
      *done = true;
    });
    uint16_t port = (*ep)->bound_addrs().front().port;
    (void)!write(port_fd, &port, sizeof(port));
    close(port_fd);
    auto timer = asio::steady_timer(ex);
    while (!*done) {
      // The poll interval delays only the shutdown, since the sender stops its clock when the
      // answer arrives.
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await (*ep)->close();
  });
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  bool gso = true;
  size_t chunk = 256 * 1024;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-gso") {
      gso = false;
    } else if (a == "--chunk" && i + 1 < argc) {
      chunk = std::strtoull(argv[++i], nullptr, 10) * 1024;
    } else {
      mib = std::strtoull(a.c_str(), nullptr, 10);
    }
  }
  install_logging();
  int fds[2];
  if (pipe(fds) != 0) return 1;
  // Comes before run_io starts a second thread, because a forked child keeps only the calling
  // thread.
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    receiver(fds[1], gso, chunk);
    _exit(0);
  }
  // With this copy of the write end open, the read below would never see end of file if the child
  // died early.
  close(fds[1]);
  uint16_t port = 0;
  if (read(fds[0], &port, sizeof(port)) != sizeof(port)) return 1;
  close(fds[0]);

  const uint64_t total = mib << 20;
  double seconds = 0, sender_cpu = 0, receiver_cpu = 0;
  // Stays 0 when the dial, a write or the answer fails, so the run is reported as SHORT and exits
  // with 1.
  uint64_t received = 0;
  run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = co_await start_endpoint(ex, key(2), options(gso));
    if (!ep) co_return;
    EndpointAddr addr;
    addr.id = public_key_of(key(1));
    addr.addrs.insert(SocketAddr::v4_addr({127, 0, 0, 1}, port));
    auto conn = co_await (*ep)->dial(addr, ALPN);
    if (!conn) {
      std::fprintf(stderr, "dial failed: %s\n", conn.error().message().c_str());
      co_return;
    }
    auto bi = co_await (*conn)->open_bi();
    std::vector<uint8_t> buf(chunk);
    // Bytes run 7, 38, 69 and so on, wrapping at 256; the receiver counts them but does not
    // compare them.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 31 + 7);
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent < total;) {
      // Trims the last write: 1 MiB in 300 KiB chunks ends with 126976 bytes.
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
      auto st = co_await bi->send.write_all(std::span(buf).first(n));
      if (!st) {
        std::fprintf(stderr, "write failed: %s\n", st.error().message().c_str());
        co_return;
      }
      sent += n;
    }
    // Ends the receiver's read loop, which must happen before it sends its answer.
    auto fin = co_await bi->send.finish();
    (void)fin;
    // Waiting for the answer makes the time cover delivery to the receiver, not just handing over
    // the last write.
    auto answer = co_await bi->recv.read_to_end(100);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sender_cpu = cpu_seconds() - cpu0;
    if (answer) std::sscanf(std::string(answer->begin(), answer->end()).c_str(), "%lu %lf", &received, &receiver_cpu);
    (*conn)->close(0, "done");
    co_await (*ep)->close();
  });
  waitpid(child, nullptr, 0);

  // Scales CPU time to one GiB: 2 s spent on 512 MiB (0.5 GiB) prints as 4 s. The MB/s figure uses
  // decimal megabytes instead, so 1 GiB in 2 s is 537 MB/s.
  const double gib = static_cast<double>(total) / (1ull << 30);
  std::printf("overlay one stream on loopback%s: %lu MiB in %.2f s = %.0f MB/s (received %s)\n", gso ? "" : " (no GSO)",
              static_cast<unsigned long>(mib), seconds, static_cast<double>(total) / seconds / 1e6,
              received == total ? "all" : "SHORT");
  std::printf("CPU per GiB: sender %.2f s, receiver %.2f s, both %.2f s\n", sender_cpu / gib, receiver_cpu / gib,
              (sender_cpu + receiver_cpu) / gib);
  return received == total ? 0 : 1;
}
