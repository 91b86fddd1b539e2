// Standard output, written in order by one thread of its own.
//
// Everything the bridge prints on standard output goes through one
// StdoutWriter: log lines, which are dropped when the reader falls behind
// (a later line says how many), and texts that must not be dropped, such as
// a command's ready output, whose outcome is handed back. Whoever queues
// never waits for the reader: a supervisor that does not read standard
// output stalls this writer and nothing else. What is queued comes out in
// the order it was queued, so a log line of a connection served after the
// ready output never overtakes it.
//
// The writer waits for room with poll and then writes at most PIPE_BUF
// bytes at a time, so that it never sits inside a write that it cannot
// leave; interrupted calls are retried, and a non-blocking descriptor that
// a parent handed over is waited on like any other.
//
// At exit (`close`), what is queued still gets written as long as the
// reader keeps taking it; once the reader has taken nothing for the given
// patience, the rest is discarded (a ready output that never reached its
// reader is lost with it), the writer leaves standard output alone and its
// thread ends. A reader that never reads cannot hold the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/error.hpp"

namespace quorvels {

class StdoutWriter {
 public:
  using Done = std::function<void(Status)>;

  // The writer of descriptor 1, started on first use and never destroyed.
  static StdoutWriter& instance();

  // How long the exit waits for a reader that takes nothing.
  static constexpr std::chrono::milliseconds EXIT_PATIENCE{500};

  // A writer of `fd` (not owned), for tests; its thread starts here.
  explicit StdoutWriter(int fd);
  // Closes (with no patience) and joins the thread.
  ~StdoutWriter();
  StdoutWriter(const StdoutWriter&) = delete;
  StdoutWriter& operator=(const StdoutWriter&) = delete;

  // Queues a log line unless the queue is full; never waits.
  void push_line(std::string line);
  // How a note about `n` dropped lines reads; called on the writer thread.
  void set_drop_note(std::function<std::string(uint64_t)> note);

  // Queues `text`, which is never dropped for lack of room. `done` is called
  // on the writer's thread once all of it is written (success) or with the
  // first write error. A text still queued when the writer closes is
  // discarded and `done` is not called: at that point nobody waits for it.
  void push_text(std::string text, Done done);

  // Waits until everything queued so far is written, giving up once the
  // writer has made no progress for `patience`; then discards what is left,
  // stops the writer and waits for its thread to end. Later pushes are
  // dropped. Safe to call more than once, from any thread.
  void close(std::chrono::milliseconds patience);

 private:
  struct Entry {
    std::string text;
    // Set for a text that must not be dropped.
    Done done;
  };

  void run();
  // Writes all of `text` unless the writer is closed meanwhile; 0 or errno.
  int write_all(std::string_view text);

  static constexpr size_t MAX_LINES = 4096;
  static constexpr size_t MAX_BYTES = 512 * 1024;

  const int fd_;
  std::function<std::string(uint64_t)> drop_note_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable progress_;
  std::deque<Entry> queue_;
  // Bytes of log lines in the queue (texts are not counted).
  size_t line_bytes_ = 0;
  size_t lines_ = 0;
  uint64_t dropped_ = 0;
  bool writing_ = false;
  // Bumped whenever bytes have gone out or an entry is done.
  uint64_t progress_count_ = 0;
  // Read by the writer between its waits for room, without the lock.
  std::atomic<bool> closed_{false};
  bool ended_ = false;
  // Serialises the start and the join of the thread.
  std::mutex join_mu_;
  std::thread thread_;
  std::thread::id writer_id_;
};

// A text on its way to standard output, whose outcome a coroutine awaits on
// `ex`. It may be destroyed at any time, also before the text is written:
// the writer then has nobody left to tell.
class StdoutText {
 public:
  StdoutText(boost::asio::any_io_executor ex, std::string text, StdoutWriter& writer = StdoutWriter::instance());
  ~StdoutText();
  StdoutText(const StdoutText&) = delete;
  StdoutText& operator=(const StdoutText&) = delete;

  // Completes once the text is written, or with the write's error.
  boost::asio::awaitable<Status> written();
  // Completes only when the write fails, with its error; after a success it
  // waits until cancelled.
  boost::asio::awaitable<Status> failure();

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // What the writer's thread and the awaiting side share.
  struct Box {
    std::mutex mu;
    std::optional<Status> result;
    // Cleared by the destructor, after which the writer touches nothing.
    Wake* wake = nullptr;
  };

  std::optional<Status> result() const;

  std::shared_ptr<Box> box_;
  Wake wake_;
};

}  // namespace quorvels
