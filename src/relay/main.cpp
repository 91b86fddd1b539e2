// quorvels-relay: the relay server's process entry.
//
// Prints one line on standard output once it serves:
//   quorvels-relay ready url=http://127.0.0.1:3340/ stun=127.0.0.1:3340
// then which allow list it serves:
//   quorvels-relay allowed ids count=2 file=/etc/quorvels-relay/allowed-ids
// and runs until SIGINT or SIGTERM, then exits with status 0. SIGHUP re-reads
// the allow list's file (nothing else) and says again which list is in force.
#include <sodium.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "platform/heap.hpp"
#include "platform/log.hpp"
#include "platform/report.hpp"
#include "platform/runtime.hpp"
#include "platform/signal_stream.hpp"
#include "platform/stdout_writer.hpp"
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

// A line about the relay's state that an administrator needs whatever the
// log filter says (which allow list is in force, say): written on standard
// output, in order with the log lines. `priority` is its syslog priority
// when standard output is the journal.
void status_line(const std::string& text, bool journal, char priority = '5') {
  std::string line = journal ? std::string{'<', priority, '>'} + text + "\n" : text + "\n";
  quorvels::StdoutWriter::instance().push_text(std::move(line), [](const quorvels::Status&) {});
}

// What the allow list in force is, for the status lines.
std::string allowed_state(const quorvels::relay::AllowedIds* allowed, size_t count) {
  if (!allowed) return "none: every endpoint is served (no --allowed-ids)";
  return fmt::format("count={} file={}", count, allowed->path());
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
  keep_freed_heap_memory();
  // Declared first so that it is destroyed last: `signals` reads on its
  // io_context.
  std::optional<Runtime> rt;
  // Blocked before any thread starts (the logging's own, the runtime's),
  // since threads inherit the mask: the stop and reload signals are read on
  // the event loop, and one that comes while the relay starts waits until
  // it runs.
  auto blocked = SignalStream::block({SIGINT, SIGTERM, SIGHUP});
  if (!blocked) return fail(std::move(blocked).error().context("cannot start the relay"));
  std::unique_ptr<SignalStream> signals = std::move(*blocked);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_relay_args(args);
  if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const RelayArgs& opts = std::get<RelayArgs>(parsed);
  // Under systemd, the journal ranks every line by its priority prefix.
  if (!install_logging(RELAY_LOG, LogOutput::journal_aware)) {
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
  config.public_url = opts.public_url;
  config.metrics_listen = opts.metrics_listen;
  if (opts.link_packet_rate) config.limits.packets_per_second = *opts.link_packet_rate;
  if (opts.link_byte_rate) config.limits.bytes_per_second = *opts.link_byte_rate;
  if (opts.link_burst_ms) config.limits.burst = std::chrono::milliseconds(*opts.link_burst_ms);
  if (opts.max_links_per_address) config.max_links_per_address = static_cast<size_t>(*opts.max_links_per_address);
  if (opts.frame_timeout_ms) config.limits.frame_timeout = std::chrono::milliseconds(*opts.frame_timeout_ms);
  if (opts.buffer_budget) config.limits.buffer_budget = *opts.buffer_budget;
  size_t allowed_count = 0;
  if (opts.allowed_ids) {
    config.allowed = std::make_shared<AllowedIds>(*opts.allowed_ids);
    auto loaded = config.allowed->reload();
    if (!loaded) return fail(std::move(loaded).error().context("cannot start the relay"));
    allowed_count = *loaded;
  }
  if (opts.dns_zone) {
    auto key = read_tsig_key_file(*opts.dns_tsig_key);
    if (!key) return fail(std::move(key).error().context("cannot start the relay"));
    DnsPublisherConfig dns;
    dns.zone = *opts.dns_zone;
    dns.primary_host = *opts.dns_primary_host;
    dns.primary_port = opts.dns_primary_port;
    dns.key = std::move(*key);
    if (config.directory.max_records) dns.max_pending = config.directory.max_records;
    config.dns = std::move(dns);
  }
  if (opts.tls_cert) {
    auto tls = make_server_tls_context(*opts.tls_cert, *opts.tls_key);
    if (!tls) return fail(std::move(tls).error().context("cannot set up TLS"));
    config.tls = *tls;
  }

  try {
    rt.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  auto server = std::make_shared<RelayServer>(rt->io(), config);
  if (auto bound = server->bind(); !bound) return fail(std::move(bound).error().context("cannot start the relay"));

  server->set_allowed_count(allowed_count);
  const bool journal = stdout_is_journal();
  signals->start(rt->io());
  std::function<void()> wait_signal = [&] {
    signals->async_wait([&](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      auto log = logger(RELAY_LOG);
      if (signal != SIGHUP) {
        log->info("stopping signal={}", signal);
        server->stop();
        rt->stop();
        return;
      }
      if (!config.allowed) {
        // Options are read once, at start: an --allowed-ids added since then
        // needs a restart, and saying so is the point of this line.
        status_line("quorvels-relay reload: no --allowed-ids file to re-read, every endpoint is served; "
                    "changed options take effect only on restart",
                    journal, '4');
      } else if (auto loaded = config.allowed->reload(); loaded) {
        allowed_count = *loaded;
        server->set_allowed_count(*loaded, true);
        server->close_disallowed_links();
        status_line("quorvels-relay allowed ids reloaded " + allowed_state(config.allowed.get(), allowed_count),
                    journal);
      } else {
        server->allowed_reload_failed();
        std::string why;
        for (const auto& m : loaded.error().chain()) why += (why.empty() ? "" : ": ") + m;
        log->error("allowed ids not reloaded, the previous list stays in force: {} (in force: {})", why,
                   allowed_state(config.allowed.get(), allowed_count));
      }
      wait_signal();
    });
  };
  wait_signal();
  server->start();
  std::string ready = fmt::format("quorvels-relay ready url={} stun={}", server->url(), server->stun_address().to_string());
  if (auto metrics = server->metrics_address()) ready += " metrics=" + metrics->to_string();
  ready += "\n";
  if (std::fwrite(ready.data(), 1, ready.size(), stdout) != ready.size() || std::fflush(stdout) != 0) {
    const int err = errno;
    server->stop();
    return fail(Error::from_errno(err).context("failed to write the ready line to standard output"));
  }
  status_line("quorvels-relay allowed ids " + allowed_state(config.allowed.get(), allowed_count), journal);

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
