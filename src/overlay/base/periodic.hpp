// A task that does something every period for an owner that it does not
// keep alive: between ticks it holds the owner weakly, so that an idle
// endpoint can go away while its loops wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "platform/runtime.hpp"
#include "platform/timer_clock.hpp"

namespace quorvels::overlay {

// Waits `period` on `timer` (the owner's), then runs `tick(owner)`, again
// and again, for as long as the owner lives and `open(owner)` says it is
// open. Ends when the owner goes, closes, or the wait is cancelled.
template <class T, class Open, class Tick>
boost::asio::awaitable<void> every(std::weak_ptr<T> weak, ClockTimer& timer, std::chrono::nanoseconds period,
                                   Open open, Tick tick) {
  for (;;) {
    {
      auto self = weak.lock();
      if (!self || !open(*self)) co_return;
      timer.expires_after(period);
    }
    auto [ec] = co_await timer.async_wait(as_value);
    auto self = weak.lock();
    if (ec || !self || !open(*self)) co_return;
    tick(*self);
  }
}

}  // namespace quorvels::overlay
