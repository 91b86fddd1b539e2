/*
 * Checks a writer that queues output and puts it on a descriptor from its own thread, so callers
 * are not held up by a slow reader. The tests give it a small pipe, empty or already full, and
 * read the other end to see what arrived and in which order. Texts carry a callback that reports
 * the outcome of their write, and the tests wait on it through a promise. In the pipe tests the
 * pipe is declared before the writer, so its descriptors stay open until the writer is destroyed.
 */
#include "platform/stdout_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace quorvels {
namespace {

using namespace std::chrono_literals;

// A pipe of one page, full when `fill` is set (what fills it in `filler`).
struct Pipe {
  int r = -1, w = -1;
  std::string filler;

  explicit Pipe(bool fill) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0], w = fds[1];
    ::fcntl(w, F_SETPIPE_SZ, 4096);
    if (!fill) return;
    ::fcntl(w, F_SETFL, ::fcntl(w, F_GETFL) | O_NONBLOCK);
    const std::string page(4096, '.');
    // The write end is non-blocking here, so a full pipe makes write return -1 and ends the loop
    // instead of hanging the test. Only bytes the pipe accepted are counted in filler.
    for (ssize_t n; (n = ::write(w, page.data(), page.size())) > 0;) filler.append(static_cast<size_t>(n), '.');
    ::fcntl(w, F_SETFL, ::fcntl(w, F_GETFL) & ~O_NONBLOCK);
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }

  // What arrives within `wait`, up to `n` bytes.
  std::string read(size_t n, std::chrono::milliseconds wait = 5s) const {
    std::string out;
    // One deadline covers the whole call, however many pieces the data arrives in. On timeout the
    // caller gets the shorter text, which then fails its comparison.
    const auto end = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{r, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[8192];
      // Never takes more than was asked for, so later bytes stay in the pipe for the next read.
      ssize_t got = ::read(r, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
};

TEST(StdoutWriter, KeepsTheOrderOfLinesAndTexts) {
  Pipe pipe(false);
  StdoutWriter writer(pipe.w);
  std::promise<Status> done;
  writer.push_line("line one\n");
  writer.push_text("the ready output\n", [&](Status s) { done.set_value(std::move(s)); });
  writer.push_line("line two\n");
  const std::string expected = "line one\nthe ready output\nline two\n";
  EXPECT_EQ(pipe.read(expected.size()), expected);
  EXPECT_TRUE(done.get_future().get().ok());
}

TEST(StdoutWriter, QueuingNeverWaitsForTheReader) {
  Pipe pipe(true);
  StdoutWriter writer(pipe.w);
  std::promise<Status> done;
  auto outcome = done.get_future();
  const auto start = std::chrono::steady_clock::now();
  writer.push_text("ready\n", [&](Status s) { done.set_value(std::move(s)); });
  writer.push_line("a log line\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  // The callback must stay silent while the text is merely queued.
  EXPECT_EQ(outcome.wait_for(200ms), std::future_status::timeout) << "written into a full pipe?";
  // Once the reader takes the filler, the text follows, and then the line.
  EXPECT_EQ(pipe.read(pipe.filler.size()), pipe.filler);
  EXPECT_TRUE(outcome.get().ok());
  // 17 is 6 bytes of "ready\n" plus 11 of "a log line\n".
  EXPECT_EQ(pipe.read(17), "ready\na log line\n");
}

TEST(StdoutWriter, CloseDiscardsWhatNobodyReadsAndStopsTheWriter) {
  Pipe pipe(true);
  // A plain bool is enough, because it is read only after the block has joined the writer's
  // thread.
  bool reported = false;
  {
    StdoutWriter writer(pipe.w);
    writer.push_text("never read\n", [&](Status) { reported = true; });
    const auto start = std::chrono::steady_clock::now();
    writer.close(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    writer.push_line("after the close\n");
  }  // joins the writer's thread: it is no longer waiting on the pipe
  EXPECT_FALSE(reported);
  // Asking for one byte beyond the filler keeps the read waiting for the full 300 ms, so a late
  // write of either text would show up.
  EXPECT_EQ(pipe.read(pipe.filler.size() + 1, 300ms), pipe.filler);
}

TEST(StdoutWriter, TheWriteErrorIsTheTextsOutcome) {
  // Every write to /dev/full fails with ENOSPC, which is error 28 on Linux.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    StdoutWriter writer(full);
    std::promise<Status> done;
    writer.push_text("ready\n", [&](Status s) { done.set_value(std::move(s)); });
    Status s = done.get_future().get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), std::vector<std::string>{"No space left on device (os error 28)"});
  }
  ::close(full);
}

}  // namespace
}  // namespace quorvels
