// Process entry: builds the runtime, runs the command on it, reports.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

#include "cli/run_cli.hpp"
#include "platform/heap.hpp"
#include "platform/report.hpp"
#include "platform/stdout_writer.hpp"

namespace {

// Everything of a bridge runs on one thread: an overlay connection, its QUIC
// state and the TCP sockets of every connection it carries. A byte read
// from a socket is sealed and sent on the thread that read it, and a packet
// received is written out on the thread that received it: no other thread
// is woken on the way. On two cores, with host and connect side by side,
// this answers about a third more small requests per second than two
// threads at the same bulk rate within a tenth, and one thread seals and
// sends more than the networks between two machines carry.
constexpr unsigned BRIDGE_THREADS = 1;

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvels;
  // A write to a closed pipe or socket fails with EPIPE and is reported like
  // any other failed write, instead of killing the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  keep_freed_heap_memory();
  std::optional<Runtime> rt;
  try {
    rt.emplace(BRIDGE_THREADS);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  std::optional<Status> result;
  std::exception_ptr crashed;
  asio::co_spawn(asio::make_strand(rt->io()), run_cli(argc, argv), [&](std::exception_ptr e, Status s) {
    if (e) {
      crashed = e;
    } else {
      result.emplace(std::move(s));
    }
    rt->stop();
  });
  try {
    rt->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "internal error: %s\n", e.what());
    return 101;
  }
  // Standard output first, then the report: what was printed (the ready
  // output above all) comes out before the process ends, as long as its
  // reader takes it. A reader that has taken nothing for EXIT_PATIENCE gets
  // nothing more: the rest is discarded and the exit goes on, so a stop
  // request is never held up by output that nobody reads. This runs while
  // the tasks still exist, so that the writer never reports to one that has
  // gone; from here on it reports to none.
  StdoutWriter::instance().close(StdoutWriter::EXIT_PATIENCE);
  rt.reset();  // drops tasks that are still pending

  std::fflush(stdout);
  if (crashed || !result) {
    try {
      if (crashed) std::rethrow_exception(crashed);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "internal error: %s\n", e.what());
    } catch (...) {
    }
    return 101;
  }
  if (!result->ok()) {
    std::string report = format_error_report(result->error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}
