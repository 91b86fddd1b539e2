/*
 * Exercises a counting semaphore and a coroutine mutex: taking and returning permits, queueing,
 * cancelling a wait, and contention. The semaphore tests run on one thread, where poll() and run()
 * decide when the spawned coroutines advance. The mutex test uses a four-thread pool so that
 * critical sections could really overlap. Coroutines capture the locals by reference, so each
 * context is drained before its test returns.
 */
#include "platform/async_sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <vector>

namespace quorvels {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(Semaphore, TryAcquireStopsAtTheLimitAndPermitsComeBack) {
  asio::io_context io;
  auto sem = std::make_shared<Semaphore>(io.get_executor(), 2);
  Permit a = sem->try_acquire(), b = sem->try_acquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(sem->try_acquire());
  a.release();
  Permit c = sem->try_acquire();
  EXPECT_TRUE(c);
  Permit moved = std::move(c);
  // Moving hands the permit on without freeing it: b and moved hold both permits here, and one
  // comes back when gone leaves its scope.
  EXPECT_FALSE(sem->try_acquire());
  { Permit gone = std::move(moved); }
  EXPECT_TRUE(sem->try_acquire());
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  auto sem = std::make_shared<Semaphore>(io.get_executor(), 1);
  std::vector<int> order;
  Permit held = sem->try_acquire();
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      Permit p = co_await sem->acquire();
      order.push_back(i);
      // Holds the permit across a suspension, so the later waiters are still queued when it is
      // released.
      asio::steady_timer t(io, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }, asio::detached);
  }
  // Runs the coroutines up to their acquire() while held has the only permit.
  io.poll();
  EXPECT_TRUE(order.empty());
  held.release();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Semaphore, CancelledWaitTakesNoPermit) {
  asio::io_context io;
  auto sem = std::make_shared<Semaphore>(io.get_executor(), 1);
  Permit held = sem->try_acquire();
  bool timed_out = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 5ms);
    // The permit stays held, so the 5 ms timer wins and acquire() is cancelled. Index 1 is the
    // second operand.
    auto r = co_await (sem->acquire() || t.async_wait(asio::use_awaitable));
    timed_out = r.index() == 1;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(timed_out);
  held.release();
  // A cancelled waiter still in the queue would have taken the permit just released.
  EXPECT_TRUE(sem->try_acquire());
}

TEST(AsyncMutex, SerialisesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex<long> counter(pool.get_executor(), 0);
  std::atomic<int> inside{0}, worst{0};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      auto guard = co_await counter.lock();
      int now = ++inside;
      worst = std::max(worst.load(), now);
      // The read and the write are split by a suspension, so two coroutines inside together would
      // lose an increment and end below 200.
      long v = *guard;
      asio::steady_timer t(co_await asio::this_coro::executor, 10us);
      co_await t.async_wait(asio::use_awaitable);
      *guard = v + 1;
      --inside;
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(worst.load(), 1);
  asio::io_context io;
  long final_value = -1;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { final_value = *co_await counter.lock(); }, asio::detached);
  io.run();
  EXPECT_EQ(final_value, 200);
}

}  // namespace
}  // namespace quorvels
