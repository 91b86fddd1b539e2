// Starting tasks: every task gets a completion handler that logs what
// escaped, never a bare `detached`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <string>

#include "platform/log.hpp"

namespace quorvels {

template <class Executor, class Awaitable>
void spawn_logged(Executor ex, Awaitable task, std::string what) {
  boost::asio::co_spawn(ex, std::move(task), [what = std::move(what)](std::exception_ptr e, auto&&...) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& failure) {
      program_logger()->error("task failed task={} error={}", what, failure.what());
    } catch (...) {
      program_logger()->error("task failed task={}", what);
    }
  });
}

// A new strand on the threads that `ex` runs on; from a task on a strand, a
// strand beside it, never one nested inside it (which would serialise every
// task it starts behind its parent).
inline boost::asio::strand<boost::asio::any_io_executor> own_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(asio::any_io_executor(s->get_inner_executor()));
  }
  return asio::make_strand(ex);
}

// Starts a task on a strand of its own. A task that races two waits with
// `||` needs one: the race's cancellation is not safe when the two waits
// complete on different threads.
template <class Awaitable>
void spawn_on_own_strand(const boost::asio::any_io_executor& ex, Awaitable task, std::string what) {
  spawn_logged(own_strand(ex), std::move(task), std::move(what));
}

}  // namespace quorvels
