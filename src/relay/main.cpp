// quorvels-relay: the relay server's process entry.
//
// Prints one line on standard output once it serves:
//   quorvels-relay ready url=http://127.0.0.1:3340/ stun=127.0.0.1:3340
// and runs until SIGINT or SIGTERM, then exits with status 0.
#include <boost/asio/signal_set.hpp>
#include <sodium.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

#include "platform/log.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "relay/options.hpp"
#include "relay/server.hpp"

namespace {

// A relay holds one descriptor per link: take all the process may have.
void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int fail(const quorvels::Error& error) {
  std::string report = quorvels::format_error_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvels;
  using namespace quorvels::relay;
  // A write to a closed pipe or socket fails with EPIPE and is reported like
  // any other failed write, instead of killing the process without a word.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_relay_args(args);
  if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const RelayArgs& opts = std::get<RelayArgs>(parsed);
  if (!install_logging("quorvels_relay")) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 101;
  }
  if (sodium_init() < 0) return fail(Error("cannot initialise libsodium"));
  raise_descriptor_limit();

  RelayServerConfig config;
  config.listen = opts.listen;
  config.stun = opts.stun;
  config.names = opts.names;
  if (opts.directory_max_records) config.directory.max_records = static_cast<size_t>(*opts.directory_max_records);
  if (opts.directory_ttl_seconds) config.directory.ttl = std::chrono::seconds(*opts.directory_ttl_seconds);
  if (opts.tls_cert) {
    auto tls = make_server_tls_context(*opts.tls_cert, *opts.tls_key);
    if (!tls) return fail(std::move(tls).error().context("cannot set up TLS"));
    config.tls = *tls;
  }

  std::optional<Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  auto server = std::make_shared<RelayServer>(rt->io(), config);
  if (auto bound = server->bind(); !bound) return fail(std::move(bound).error().context("cannot start the relay"));

  // Destroyed before the runtime, like every object bound to its io_context.
  std::optional<boost::asio::signal_set> signals;
  signals.emplace(rt->io(), SIGINT, SIGTERM);
  signals->async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    logger("quorvels_relay")->info("stopping signal={}", signal);
    server->stop();
    rt->stop();
  });
  server->start();
  const std::string ready =
      "quorvels-relay ready url=" + server->url() + " stun=" + server->stun_address().to_string() + "\n";
  if (std::fwrite(ready.data(), 1, ready.size(), stdout) != ready.size() || std::fflush(stdout) != 0) {
    const int err = errno;
    server->stop();
    return fail(Error::from_errno(err).context("failed to write the ready line to standard output"));
  }

  try {
    rt->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "internal error: %s\n", e.what());
    return 101;
  }
  signals.reset();
  server.reset();
  rt.reset();  // drops the tasks still pending, and with them the links
  std::fflush(stdout);
  return 0;
}
