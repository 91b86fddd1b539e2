// The process's asynchronous runtime: one io_context run by one thread per
// core, and a small pool of threads for blocking work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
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
  // Throws std::system_error when threads cannot be created.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // Threads for blocking work (the standard-input watcher).
  asio::thread_pool& blocking() { return *blocking_; }

  // Runs the io_context on `threads` threads (the calling one included) until
  // `stop` is called, then runs once more whatever was ready by then.
  void run(unsigned threads);
  // Stops the workers; pending tasks are dropped when the Runtime ends.
  void stop();

  static unsigned default_threads();

 private:
  asio::io_context io_;
  // Not joined at exit: a thread blocked reading stdin must not hold the
  // process open after its command ended. Deliberately leaked.
  asio::thread_pool* blocking_;
};

// The runtime of this process, set while `main` runs.
Runtime& runtime();

}  // namespace quorvels
