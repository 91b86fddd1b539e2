// An endpoint and its handles belong to the one thread that runs the
// endpoint's executor. Builds with sanitizers check it: a handle called from
// a task on another thread stops the program at once, before it touches the
// stream's state that the endpoint's thread owns.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <thread>

#include "support/overlay_fixture.hpp"

namespace quorvels::overlay::testing {
namespace {

[[maybe_unused]] asio::awaitable<void> write_one_byte(BiStream* s) { (void)co_await s->send.write_all(bytes("x")); }

// Opens a stream and writes a byte to it, from the endpoint's thread or from
// a task on a thread of its own.
[[maybe_unused]] asio::awaitable<bool> write_from(bool another_thread) {
  Pair p = co_await connect_pair([](std::shared_ptr<Connection> c) { return echo_streams(std::move(c)); });
  auto bi = co_await p.conn->open_bi();
  if (!bi) throw std::runtime_error(bi.error().message());
  if (another_thread) {
    asio::io_context elsewhere;
    asio::co_spawn(elsewhere, write_one_byte(&*bi), asio::detached);
    std::thread t([&] { elsewhere.run(); });
    t.join();
  } else {
    co_await write_one_byte(&*bi);
  }
  bi = Error("released");
  co_await p.close();
  co_return true;
}

TEST(OverlayOneThread, AHandleCalledFromAnotherThreadStopsTheProgram) {
#ifndef QUORVELS_THREAD_CHECKS
  GTEST_SKIP() << "the check is built into the sanitizer builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_TRUE(run(write_from(false)));
  EXPECT_DEATH(run(write_from(true)), "a handle was called from a thread that does not run its endpoint");
#endif
}

}  // namespace
}  // namespace quorvels::overlay::testing
