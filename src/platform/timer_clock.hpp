// A clock that code reads the time from and waits on. In production it is the
// steady clock, and its timer is an asio::steady_timer behind one branch;
// tests put a clock in its place whose time moves only when they move it, so
// that a time limit is tested by stepping past it rather than waiting it out.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/clock.hpp"

namespace quorvels {

// A time source other than the steady clock: it tells the time and completes
// the waits of the timers that run on it. Any thread.
class ClockSource {
 public:
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  virtual ~ClockSource() = default;
  // Nanoseconds since the source's own start; never goes backwards.
  virtual uint64_t now_ns() const = 0;
  // Completes `handler` with success once the time reaches `deadline`, or
  // with operation_aborted when cancel(`timer`) or the handler's
  // cancellation slot comes first; always through the handler's associated
  // executor (`io` when it has none), never inside this call.
  virtual void wait(const void* timer, uint64_t deadline, const boost::asio::any_io_executor& io,
                    WaitHandler handler) = 0;
  // Completes every pending wait of `timer` with operation_aborted; returns
  // how many there were.
  virtual size_t cancel(const void* timer) = 0;
  // Milliseconds of wall time since the Unix epoch, which other machines
  // compare (the time stamps of address records): the system clock's unless
  // the source keeps a wall time of its own.
  virtual uint64_t wall_ms() const { return quorvels::wall_ms(); }
};

// Which clock to read: the steady clock (the default) or a source that a test
// controls. Cheap to copy; reading the steady clock costs one branch more
// than steady_ns().
class Clock {
 public:
  // The steady clock.
  Clock() = default;
  // A clock that follows `source`; the steady clock when it is null.
  explicit Clock(std::shared_ptr<ClockSource> source) : source_(std::move(source)) {}

  // Nanoseconds on this clock: steady_ns() for the steady clock.
  uint64_t now_ns() const { return source_ ? source_->now_ns() : steady_ns(); }
  // Milliseconds on this clock, for deadlines kept in milliseconds.
  int64_t now_ms() const { return static_cast<int64_t>(now_ns() / 1'000'000); }
  // Wall time beside it: the system clock's for the steady clock.
  uint64_t wall_ms() const { return source_ ? source_->wall_ms() : quorvels::wall_ms(); }
  // The source behind this clock; null for the steady clock.
  ClockSource* source() const { return source_.get(); }

 private:
  std::shared_ptr<ClockSource> source_;
};

// A timer whose deadline is a time on a Clock. It behaves like
// asio::steady_timer: setting the deadline or destroying the timer aborts
// the pending waits, a cancelled wait completes with operation_aborted, and
// completions run on the handler's associated executor. On the steady clock
// it is exactly a steady_timer: no allocation and no indirection per wait.
class ClockTimer {
 public:
  ClockTimer(const boost::asio::any_io_executor& io, Clock clock) : clock_(std::move(clock)), timer_(io) {}
  ~ClockTimer() {
    if (auto* source = clock_.source()) source->cancel(this);
  }
  // Waits are registered under the timer's address: it never moves.
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  const Clock& clock() const { return clock_; }
  boost::asio::any_io_executor get_executor() { return timer_.get_executor(); }

  // Sets the deadline to `deadline_ns` on the clock; pending waits abort.
  void expires_at(uint64_t deadline_ns) {
    if (auto* source = clock_.source()) {
      source->cancel(this);
      deadline_ = deadline_ns;
    } else {
      timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)));
    }
  }
  // Sets the deadline to `d` from now on the clock; pending waits abort.
  void expires_after(std::chrono::nanoseconds d) {
    expires_at(clock_.now_ns() + static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)));
  }
  // Aborts every pending wait; returns how many there were.
  size_t cancel() {
    if (auto* source = clock_.source()) return source->cancel(this);
    return timer_.cancel();
  }

  // Completes with success at the deadline (at once when it has passed) and
  // with operation_aborted when cancelled; any completion token (a callback,
  // use_awaitable, as_tuple(...)).
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(Initiate{this}, token);
  }

 private:
  struct Initiate {
    ClockTimer* self;
    template <typename Handler>
    void operator()(Handler&& handler) const {
      if (auto* source = self->clock_.source()) {
        source->wait(self, self->deadline_, self->timer_.get_executor(),
                     ClockSource::WaitHandler(std::forward<Handler>(handler)));
      } else {
        self->timer_.async_wait(std::forward<Handler>(handler));
      }
    }
  };

  Clock clock_;
  boost::asio::steady_timer timer_;
  // The deadline on a source clock; the steady_timer keeps its own.
  uint64_t deadline_ = 0;
};

}  // namespace quorvels
