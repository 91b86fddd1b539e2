// The strand that an endpoint and everything of it run on, and the check
// that a caller is on the endpoint's thread.
//
// An endpoint runs on one thread: its executor's. Its handles (connections
// and streams) are called from tasks on that thread, so a read or a write
// that needs no waiting touches the connection's state directly, with no
// lock and no post. Builds with QUORVELS_THREAD_CHECKS (the sanitizer
// builds) check that contract at every handle call and stop at once when a
// caller breaks it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#ifdef QUORVELS_THREAD_CHECKS
#include <cstdio>
#include <cstdlib>
#endif

namespace quorvels::overlay {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// True when this thread runs the io_context under `strand` (or when the
// executor is not an io_context's, which the check cannot see into).
inline bool is_endpoint_thread(const Strand& strand) {
  const boost::asio::any_io_executor inner = strand.get_inner_executor();
  const auto* io = inner.target<boost::asio::io_context::executor_type>();
  return io == nullptr || io->running_in_this_thread();
}

inline void expect_endpoint_thread([[maybe_unused]] const Strand& strand) {
#ifdef QUORVELS_THREAD_CHECKS
  if (!is_endpoint_thread(strand)) {
    std::fputs("overlay: a handle was called from a thread that does not run its endpoint\n", stderr);
    std::abort();
  }
#endif
}

}  // namespace quorvels::overlay
