// The clock seam: timers on a fake clock complete when the test moves the
// time past their deadlines, in deadline order, on their own executors, and
// abort the way asio's timers do; timers on the steady clock are steady
// timers.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "support/fake_clock.hpp"

namespace quorvels {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// What a wait completed with, as text: "ok" or "aborted".
std::string outcome(boost::system::error_code ec) {
  if (!ec) return "ok";
  // Any other error comes back as its own message, so an unexpected one is readable in the failed
  // comparison.
  return ec == asio::error::operation_aborted ? "aborted" : ec.message();
}

// One wait on a fake clock, the advances made after it starts and the outcome they should lead to.
struct StepCase {
  const char* name;
  std::chrono::milliseconds deadline;  // after the start
  // Applied in order, with the handlers polled after each; an empty list leaves the clock where it
  // started.
  std::vector<std::chrono::milliseconds> steps;
  const char* expected;  // the outcome after the steps; "" while pending
};

class FakeClockSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(FakeClockSteps, AWaitCompletesOnceTheTimeReachesItsDeadline) {
  const StepCase c = GetParam();
  asio::io_context io;
  auto clock = FakeClock::make();
  ClockTimer timer(io.get_executor(), clock->clock());
  timer.expires_after(c.deadline);
  std::string got;
  timer.async_wait([&](boost::system::error_code ec) { got = outcome(ec); });
  // Gives a wait that is already due, such as the one at -5s, its chance to complete without any
  // advance.
  io.poll();
  // With steps of 4s, 4s, 1999ms and 1ms the total is 9999ms after the third, still short of 10s,
  // and exactly 10s after the fourth.
  for (auto step : c.steps) {
    clock->advance(step);
    io.poll();
  }
  EXPECT_EQ(got, c.expected);
  // A completed wait must also have left the clock; a handler that has not run leaves got empty
  // and one wait registered.
  EXPECT_EQ(clock->pending(), got.empty() ? 1u : 0u);
}

// The last argument names each generated test after its row, so the names must be unique and made
// of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeClockSteps,
    ::testing::Values(StepCase{"StandsStillWithoutSteps", 10ms, {}, ""},
                      StepCase{"NotJustBefore", 10s, {9999ms}, ""},
                      StepCase{"ExactlyAtTheDeadline", 10s, {10s}, "ok"},
                      StepCase{"PastItInOneStep", 10s, {1h}, "ok"},
                      StepCase{"PastItInSmallSteps", 10s, {4s, 4s, 1999ms, 1ms}, "ok"},
                      StepCase{"ADeadlineAlreadyPassed", -5s, {}, "ok"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FakeClock, DueWaitsCompleteInDeadlineOrderOnTheirOwnStrands) {
  asio::io_context io;
  auto clock = FakeClock::make();
  // Two separate strands, so that running on the wrong one can be told apart from running on the
  // right one.
  auto a = asio::make_strand(io.get_executor());
  auto b = asio::make_strand(io.get_executor());
  std::vector<std::string> order;
  std::vector<bool> on_own_strand;
  ClockTimer late(io.get_executor(), clock->clock()), early(io.get_executor(), clock->clock()),
      never(io.get_executor(), clock->clock());
  // The later deadline is set and waited on first, so the expected order cannot come from the
  // order of starting.
  late.expires_after(3s);
  early.expires_after(1s);
  never.expires_after(1h);
  late.async_wait(asio::bind_executor(a, [&](boost::system::error_code ec) {
    order.push_back("late " + outcome(ec));
    on_own_strand.push_back(a.running_in_this_thread());
  }));
  early.async_wait(asio::bind_executor(b, [&](boost::system::error_code ec) {
    order.push_back("early " + outcome(ec));
    on_own_strand.push_back(b.running_in_this_thread());
  }));
  never.async_wait([&](boost::system::error_code ec) { order.push_back("never " + outcome(ec)); });
  // A single jump passes the deadlines at 1s and 3s together, which makes the clock sort them; the
  // one at 1h stays pending.
  clock->advance(5s);
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"early ok", "late ok"}));
  EXPECT_EQ(on_own_strand, (std::vector<bool>{true, true}));
  // The clock ends at the full advance of 5,000,000,000 ns, not at the last deadline it passed.
  EXPECT_EQ(clock->now_ns(), FakeClock::START_NS + 5'000'000'000u);
}

struct AbortCase {
  const char* name;
  // The action that must abort a pending wait. It is a plain function pointer, so the lambdas in
  // the table cannot capture anything.
  void (*abort)(ClockTimer&);
};

class ClockTimerAbort : public ::testing::TestWithParam<AbortCase> {};

// On both clocks, cancel() and a new deadline abort the pending wait, and a
// wait started afterwards is unaffected.
TEST_P(ClockTimerAbort, PendingWaitsCompleteAsAborted) {
  for (bool fake : {false, true}) {
    SCOPED_TRACE(fake ? "fake clock" : "steady clock");
    asio::io_context io;
    auto clock = FakeClock::make();
    // A default-constructed Clock is the steady one; the fake clock made above goes unused in that
    // pass.
    ClockTimer timer(io.get_executor(), fake ? clock->clock() : Clock());
    // An hour is far enough away that the steady pass cannot complete by time before the abort.
    timer.expires_after(1h);
    std::vector<std::string> got;
    timer.async_wait([&](boost::system::error_code ec) { got.push_back(outcome(ec)); });
    GetParam().abort(timer);
    io.poll();
    EXPECT_EQ(got, (std::vector<std::string>{"aborted"}));
    // No wait is pending now, so this new deadline aborts nothing. Being due at once, it needs no
    // advance on the fake clock.
    timer.expires_after(0s);
    timer.async_wait([&](boost::system::error_code ec) { got.push_back(outcome(ec)); });
    // The poll() above ran out of work and stopped the context. Without restart(), run() would
    // return at once and the second handler would not be called.
    io.restart();
    io.run();
    EXPECT_EQ(got, (std::vector<std::string>{"aborted", "ok"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockTimerAbort,
                         ::testing::Values(AbortCase{"Cancel", [](ClockTimer& timer) { timer.cancel(); }},
                                           AbortCase{"NewDeadline", [](ClockTimer& timer) { timer.expires_after(2h); }}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FakeClock, ADestroyedTimerAbortsItsWait) {
  asio::io_context io;
  auto clock = FakeClock::make();
  // Lives outside the timer's scope because the handler writes to it when polled, after the timer
  // is gone.
  std::string got;
  {
    ClockTimer timer(io.get_executor(), clock->clock());
    timer.expires_after(1s);
    timer.async_wait([&](boost::system::error_code ec) { got = outcome(ec); });
  }
  io.poll();
  EXPECT_EQ(got, "aborted");
  EXPECT_EQ(clock->pending(), 0u);
}

// A wait that loses an `||` is cancelled through its cancellation slot: it
// leaves the clock, and the winner's result comes back.
TEST(FakeClock, AnAwaitedWaitThatLosesARaceIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto clock = FakeClock::make();
  // Both timers share one clock, so a single advance decides the race.
  ClockTimer limit(io.get_executor(), clock->clock());
  ClockTimer event(io.get_executor(), clock->clock());
  limit.expires_after(10s);
  event.expires_after(1s);
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // The variant's index tells which operand won, 0 being event. The operator resumes only
        // after the loser has finished too, so limit must react to its cancellation for the
        // coroutine to go on.
        auto first = co_await (event.async_wait(as_value) || limit.async_wait(as_value));
        got = first.index() == 0 ? "event" : "limit";
      },
      asio::detached);
  // Starts the coroutine and registers both waits before the time moves.
  io.poll();
  EXPECT_EQ(clock->pending(), 2u);
  clock->advance(1s);
  io.run();
  EXPECT_EQ(got, "event");
  EXPECT_EQ(clock->pending(), 0u);
}

TEST(FakeClock, APendingWaitKeepsItsIoContextRunning) {
  asio::io_context io;
  auto clock = FakeClock::make();
  ClockTimer timer(io.get_executor(), clock->clock());
  timer.expires_after(1s);
  std::string got;
  timer.async_wait([&](boost::system::error_code ec) { got = outcome(ec); });
  // An io_context out of work stops; one with a pending wait does not.
  io.poll();
  // The pending wait counts as outstanding work, so the context has not stopped and the next
  // poll() needs no restart().
  EXPECT_FALSE(io.stopped());
  clock->advance(1s);
  io.poll();
  EXPECT_EQ(got, "ok");
  // Once the handler has run no work is left, so completing the wait must also give up its hold on
  // the context.
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace quorvels
