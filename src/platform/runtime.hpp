// The process's asynchronous runtime: one io_context run by a given number
// of threads, and a small pool of threads for blocking work.
//
// The event loop never waits on a file or a pipe. Work that blocks goes to
// the blocking pool, to a thread of its own (standard output, see
// stdout_writer.hpp), or, when a handler cannot go on without its result,
// through `block_in_place`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvels {

namespace asio = boost::asio;

template <class T = void>
using awaitable = asio::awaitable<T>;

// Completion token of a coroutine that takes an operation's failure as a
// value (`auto [ec, n] = co_await op(as_value)`): end of stream and
// cancellation are outcomes to test, not exceptions.
inline constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

class Runtime {
 public:
  // Creates the io_context's reactor (epoll, its wake-up and timer
  // descriptors) and starts every thread the runtime uses: the blocking
  // pool's and all but one of the io_context's `threads` workers (the thread
  // that calls `run` is the last), the workers held until `run`. Throws a
  // system error (std:: for a thread, boost:: for a descriptor) when one
  // cannot be created, after the threads already started have been stopped
  // and joined, so that a process at its descriptor or thread limit fails
  // here, at once, instead of inside the first task that needs the reactor
  // (or later, or never).
  explicit Runtime(unsigned threads = default_threads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // Threads for blocking work (the standard-input watcher).
  asio::io_context& blocking() { return *blocking_; }

  // Runs the io_context on the workers and the calling thread until `stop`
  // is called. What had not run by then is dropped when the Runtime ends.
  void run();
  // Stops the workers; pending tasks are dropped when the Runtime ends.
  void stop();

  // One per core: for a process that serves many independent clients.
  static unsigned default_threads();

 private:
  // Lets the held workers into the io_context, once.
  void release_workers();
  // Stops the io_context and joins the workers, released or not.
  void join_workers();

  asio::io_context io_;
  // Keeps the workers' io_context::run from returning while there is no
  // work yet; reset by `run` before the workers are joined.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work_;
  std::vector<std::thread> workers_;
  // Workers wait here until `run` (or the destructor) opens it.
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool gate_open_ = false;
  // Not joined at exit: a thread blocked reading stdin must not hold the
  // process open after its command ended. Deliberately leaked, with its
  // work guard and threads, once the Runtime is built.
  asio::io_context* blocking_;
};

// The runtime of this process, set while `main` runs.
Runtime& runtime();

// Runs `fn`, blocking work whose result the caller needs before it can go
// on (a file write and its fsync), on the calling thread. Called from a
// handler of the runtime's event loop, it first hands the loop to a
// stand-in thread that runs it until `fn` has returned, and takes it back
// before returning: the handler that called waits, every other task goes
// on. With one event loop thread (the bridge's) the stand-in is the only
// thread running handlers meanwhile, so code written for one thread keeps
// seeing one handler at a time. Anywhere else (no runtime, or a thread
// outside its loop), and when no thread can be started, `fn` simply runs.
// For work that can be awaited instead, the blocking pool is the way.
void block_in_place(const std::function<void()>& fn);

}  // namespace quorvels
