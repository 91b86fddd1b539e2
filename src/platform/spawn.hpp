// Starting tasks: every task gets a completion handler that logs what
// escaped, never a bare `detached`.
#pragma once

#include <boost/asio/co_spawn.hpp>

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

}  // namespace quorvels
