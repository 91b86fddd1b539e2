// Script-like helpers for driving the real quorvels-relay binary: start it,
// connect clients, speak raw frames, read its metrics.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "overlay/relaying/relay_client.hpp"
#include "relayproto/protocol.hpp"

namespace quorvels::test_support {

namespace asio = boost::asio;

// A running quorvels-relay process, stopped with SIGTERM when it ends.
class RelayProcess {
 public:
  // Listens on `listen` (a free port by default; a fixed one to restart a
  // relay where it was).
  explicit RelayProcess(std::vector<std::string> extra_args = {}, std::string listen = "127.0.0.1:0") {
    std::vector<std::string> args = {QUORVELS_BINARY_DIR "/quorvels-relay", "--listen", listen};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The relay must not outlive a test process that dies.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    ready_line_ = line;
    url_ = field(line, "url=");
    stun_ = field(line, "stun=");
    metrics_ = field(line, "metrics=");
    if (url_.empty()) throw std::runtime_error("no ready line from quorvels-relay: " + line);
    auto target = overlay::parse_relay_target(url_).value();
    host_ = target.host;
    port_ = target.port;
    // A relay that names itself (by its certificate or --public-url) is
    // reached at the address it is bound to, the one its STUN field shows.
    boost::system::error_code ec;
    asio::ip::make_address(host_, ec);
    if (ec) {
      host_ = stun_.substr(0, stun_.rfind(':'));
      port_ = static_cast<uint16_t>(std::stoi(stun_.substr(stun_.rfind(':') + 1)));
    }
  }

  ~RelayProcess() {
    if (pid_ > 0) stop();
    if (out_ >= 0) close(out_);
  }

  // Stops the relay with `signal`; its exit status (or 128 + a fatal signal).
  // A relay that has not ended after a minute is a failure: what each of its
  // threads waits in is reported, and it is killed.
  int stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    int status = 0;
    // The process's own descriptor becomes readable when it ends; without
    // one, a plain wait for the end.
    const int ending = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    int ready = 1;
    if (ending >= 0) {
      pollfd p{ending, POLLIN, 0};
      do {
        ready = ::poll(&p, 1, 60'000);
      } while (ready < 0 && errno == EINTR);
      ::close(ending);
    }
    if (ready <= 0) {
      ADD_FAILURE() << "quorvels-relay did not stop on signal " << signal << "; its threads wait in:"
                    << thread_waits();
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid() const { return pid_; }
  const std::string& ready_line() const { return ready_line_; }
  const std::string& url() const { return url_; }
  const std::string& stun() const { return stun_; }
  const std::string& metrics_address() const { return metrics_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

  // Resident memory of the relay, in KiB.
  long rss_kib() const {
    FILE* f = fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
    long kib = -1;
    char line[256];
    while (f && fgets(line, sizeof line, f)) {
      if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    if (f) fclose(f);
    return kib;
  }

  // GET `path` over a fresh connection (to `address`, "host:port", or the
  // public port); the whole response.
  std::string http_get(const std::string& path, const std::string& address = "") const {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    if (address.empty()) {
      s.connect({asio::ip::make_address(host_), port_});
    } else {
      size_t colon = address.rfind(':');
      s.connect({asio::ip::make_address(address.substr(0, colon)),
                 static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))});
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }

  // The value of one sample of /metrics, such as
  // "quorvels_relay_packets_dropped_total{reason=\"no_peer\"}".
  double metric(const std::string& sample) const {
    std::string text = http_get("/metrics", metrics_);
    size_t pos = 0;
    while ((pos = text.find(sample + " ", pos)) != std::string::npos) {
      if (pos == 0 || text[pos - 1] == '\n') return std::stod(text.substr(pos + sample.size() + 1));
      pos += sample.size();
    }
    throw std::runtime_error("no metric " + sample);
  }

  // The sample's value once it equals `want`, or its last value after ten
  // seconds: the relay updates gauges as it finishes tearing a link down,
  // which may come after the peer already saw the link end.
  double metric_once(const std::string& sample, double want) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    double v = metric(sample);
    while (v != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      v = metric(sample);
    }
    return v;
  }

 private:
  // " <tid> <name> <kernel wait channel>" for each thread.
  std::string thread_waits() const {
    std::string out;
    const std::string task = "/proc/" + std::to_string(pid_) + "/task";
    const auto skip = std::filesystem::directory_options::skip_permission_denied;
    for (const auto& entry : std::filesystem::directory_iterator(task, skip)) {
      auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::string line;
        std::getline(in, line);
        return line;
      };
      out += "\n  " + entry.path().filename().string() + " " + slurp(entry.path() / "comm") + " " +
             slurp(entry.path() / "wchan");
    }
    return out;
  }

  static std::string field(const std::string& line, const std::string& key) {
    size_t p = line.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return line.substr(p, line.find(' ', p) - p);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string ready_line_, url_, stun_, host_;
  // The --metrics-listen address from the ready line, if any.
  std::string metrics_;
  uint16_t port_ = 0;
};

// Runs `task` on `io` (on this thread) until it finishes; the link tasks it
// started stay pending on `io`.
template <class T>
T run(asio::io_context& io, awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  auto wrapper = [](awaitable<T> t, std::optional<T>& slot) -> awaitable<void> { slot.emplace(co_await std::move(t)); };
  asio::co_spawn(io, wrapper(std::move(task), out), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  // An io_context that ran out of work stops and must be restarted.
  if (io.stopped()) io.restart();
  while (!done) {
    if (io.run_one() == 0) io.restart();
  }
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// A distinct key seed for every n.
inline std::array<uint8_t, 32> seed_of(uint32_t n) {
  std::array<uint8_t, 32> s{};
  s.fill(0x5E);
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return s;
}

inline EndpointId id_of(uint32_t n) { return public_key_of(seed_of(n)); }

inline std::shared_ptr<overlay::RelayClient> connect_client(asio::io_context& io, const RelayProcess& relay, uint32_t seed,
                                                   std::string url = "") {
  overlay::RelayClientOptions options;
  options.url = url.empty() ? relay.url() : url;
  options.secret_seed = seed_of(seed);
  auto r = run(io, overlay::RelayClient::connect(options));
  if (!r.ok()) throw std::runtime_error(r.error().message() + ": " + (r.error().causes().empty() ? "" : r.error().causes().back()));
  return *r;
}

// The next packet at `client`; fails the test on anything else.
inline overlay::RelayedPacket next_packet(asio::io_context& io, overlay::RelayClient& client) {
  auto e = run(io, client.receive());
  if (!e.ok()) throw std::runtime_error("receive failed: " + e.error().message());
  auto* p = std::get_if<overlay::RelayedPacket>(&*e);
  if (!p) {
    const auto& gone = std::get<overlay::RelayPeerGone>(*e);
    throw std::runtime_error("expected a packet, got a peer-gone notice for " + gone.id.to_text() + " reason " +
                             std::to_string(static_cast<int>(gone.reason)));
  }
  return std::move(*p);
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A hand-driven link: blocking socket, raw bytes, for bad clients.
class RawLink {
 public:
  explicit RawLink(const RelayProcess& relay)
      : socket_(shared_io()), authority_(relay.host() + ":" + std::to_string(relay.port())) {
    socket_.connect({asio::ip::make_address(relay.host()), relay.port()});
    timeval tv{30, 0};  // a guard against hanging forever, not a measurement
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void write(std::span<const uint8_t> bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  void write(std::string_view text) { write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); }

  // The relay's authority as this link names it in its Host header.
  const std::string& authority() const { return authority_; }

  // Sends the upgrade request (with `host` as the Host header, the relay's
  // own authority by default) and reads the 101 answer and the challenge.
  relayproto::Challenge upgrade(const std::string& host = "") {
    write("GET /relay HTTP/1.1\r\nHost: " + (host.empty() ? authority_ : host) +
          "\r\nConnection: Upgrade\r\nUpgrade: quorvels-relay/1\r\n\r\n");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      boost::system::error_code ec;
      asio::read(socket_, asio::buffer(&c, 1), ec);
      if (ec) throw std::runtime_error("no upgrade answer");
      head.push_back(c);
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + head);
    auto frame = read_frame();
    if (!frame || frame->first != static_cast<uint8_t>(relayproto::FrameType::challenge)) throw std::runtime_error("no challenge");
    return std::get<relayproto::Challenge>(relayproto::decode_frame(frame->first, frame->second).value());
  }

  // Upgrades and logs in as the key of `seed`, up to the server info and
  // the relay's features, which `features` receives when given.
  EndpointId log_in(uint32_t seed, relayproto::Features* features = nullptr) {
    relayproto::Challenge ch = upgrade();
    relayproto::Login login = relayproto::sign_login(seed_of(seed), ch, authority_);
    write(relayproto::encode_frame(login));
    auto info = read_frame();
    if (!info || info->first != static_cast<uint8_t>(relayproto::FrameType::server_info)) throw std::runtime_error("login failed");
    auto said = read_frame();
    if (!said || said->first != static_cast<uint8_t>(relayproto::FrameType::features)) {
      throw std::runtime_error("no features after the server info");
    }
    if (features) *features = std::get<relayproto::Features>(relayproto::decode_frame(said->first, said->second).value());
    return login.id;
  }

  // Says this link takes batches of packets, and returns once the relay has
  // taken that in: it answers a ping sent behind, and reads a link's frames
  // in order. False when the answer is not the pong.
  bool announce_batches() {
    write(relayproto::encode_frame(relayproto::Features{relayproto::FEATURE_PACKET_BATCHES}));
    write(relayproto::encode_frame(relayproto::Ping{{1}}));
    auto pong = read_frame();
    return pong && pong->first == static_cast<uint8_t>(relayproto::FrameType::pong);
  }

  // The next frame; nullopt at the end of the stream.
  std::optional<std::pair<uint8_t, std::vector<uint8_t>>> read_frame() {
    uint8_t header[relayproto::FRAME_HEADER_SIZE];
    boost::system::error_code ec;
    asio::read(socket_, asio::buffer(header), ec);
    if (ec) return std::nullopt;
    uint32_t len = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 8) | header[4];
    std::vector<uint8_t> payload(len);
    asio::read(socket_, asio::buffer(payload), ec);
    if (ec) return std::nullopt;
    return std::pair{header[0], std::move(payload)};
  }

  // Reads frames until the relay hangs up; the Goodbye reason it gave, or
  // "(no goodbye)".
  std::string goodbye_then_end() {
    std::string reason = "(no goodbye)";
    while (auto f = read_frame()) {
      if (f->first == static_cast<uint8_t>(relayproto::FrameType::goodbye)) reason.assign(f->second.begin(), f->second.end());
    }
    return reason;
  }

  void shutdown_send() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

 private:
  // Blocking sockets never run it; one is enough for all of them.
  static asio::io_context& shared_io() {
    static asio::io_context io;
    return io;
  }

  asio::ip::tcp::socket socket_;
  std::string authority_;
};

}  // namespace quorvels::test_support
