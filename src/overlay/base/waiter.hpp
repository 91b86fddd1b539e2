// Parking an asynchronous caller on the endpoint's strand.
//
// An overlay operation either completes at once or parks a Waiter in the
// state it waits for. `on_strand` starts it on the endpoint's strand;
// `park_here` starts it inside the call, for the handles, whose
// callers are on the endpoint's thread. Whoever later completes the Waiter
// posts the result to the caller's own executor: a caller's code never runs
// inside the overlay's own work, and never inside a QUIC callback.
//
// Cancellation (for example the losing side of `a || b`) reaches the strand
// through a CancelHook: a small object owned by the parked Waiter. The
// canceller holds only a weak reference, so a cancellation that arrives after
// the Waiter completed finds nothing and does nothing.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "overlay/base/strand.hpp"

namespace quorvels::overlay {

namespace asio = boost::asio;

// What a cancelled caller's parking place does on the strand.
struct CancelHook {
  std::function<void()> on_cancel;
};

template <class T>
class Waiter {
 public:
  using Handler = asio::any_completion_handler<void(T)>;

  Waiter() = default;
  Waiter(Handler handler, std::shared_ptr<CancelHook> hook, asio::any_io_executor executor)
      : hook_(std::move(hook)), executor_(std::move(executor)) {
    handler_.emplace(std::move(handler));
  }
  // Boost 1.81's any_completion_handler recurses forever when move-assigned,
  // so handlers are only ever move-constructed here.
  Waiter(Waiter&& o) noexcept : hook_(std::move(o.hook_)), executor_(std::move(o.executor_)) {
    if (o.handler_) handler_.emplace(std::move(*o.handler_));
    o.handler_.reset();
  }
  Waiter& operator=(Waiter&& o) noexcept {
    if (this != &o) {
      handler_.reset();
      if (o.handler_) handler_.emplace(std::move(*o.handler_));
      o.handler_.reset();
      hook_ = std::move(o.hook_);
      executor_ = std::move(o.executor_);
    }
    return *this;
  }

  // True while a caller waits here.
  bool pending() const { return handler_.has_value(); }

  // Sets what cancellation does while this Waiter is parked; called on the strand.
  void on_cancel(std::function<void()> fn) {
    if (hook_) hook_->on_cancel = std::move(fn);
  }

  // Identity of this wait, to find it again in a queue.
  const CancelHook* key() const { return hook_.get(); }

  // Hands `value` to the caller on the caller's executor; never runs the
  // caller inline. Does nothing when nobody waits.
  void complete(T value) {
    if (!handler_) return;
    auto h = std::make_unique<Handler>(std::move(*handler_));
    handler_.reset();
    hook_.reset();
    asio::post(executor_, [h = std::move(h), v = std::move(value)]() mutable { std::move (*h)(std::move(v)); });
  }

 private:
  std::optional<Handler> handler_;
  std::shared_ptr<CancelHook> hook_;
  asio::any_io_executor executor_;
};

namespace detail {

// Parks the caller in a Waiter and hands it to `run`, which starts `start`
// with it, either on the strand or right here.
template <class T, class Start, class Run>
asio::awaitable<T> park(Strand strand, Start start, Run run) {
  auto init = [strand, run](auto handler, Start start_fn) mutable {
    asio::any_io_executor ex = asio::get_associated_executor(handler, strand.get_inner_executor());
    typename Waiter<T>::Handler erased(std::move(handler));
    // The type-erased handler re-exposes the caller's cancellation slot as
    // its own: the hook goes there.
    auto hook = std::make_shared<CancelHook>();
    auto slot = erased.get_cancellation_slot();
    if (slot.is_connected()) {
      std::weak_ptr<CancelHook> weak = hook;
      slot.assign([weak, strand](asio::cancellation_type) mutable {
        if (weak.expired()) return;
        asio::post(strand, [weak] {
          auto h = weak.lock();
          if (!h || !h->on_cancel) return;
          auto fn = h->on_cancel;  // the call may destroy the hook
          fn();
        });
      });
    }
    run(strand, Waiter<T>(std::move(erased), std::move(hook), std::move(ex)), std::move(start_fn));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(init), asio::use_awaitable,
                                                                        std::move(start));
}

}  // namespace detail

// Runs `start(Waiter<T>)` on `strand` and waits for the Waiter's result.
// Pass a named lambda: GCC 12 destroys a lambda temporary that appears
// inside a co_await expression twice.
template <class T, class Start>
asio::awaitable<T> on_strand(Strand strand, Start start) {
  auto run = [](Strand& s, Waiter<T> w, Start start_fn) {
    asio::dispatch(s, [w = std::move(w), start_fn = std::move(start_fn)]() mutable { start_fn(std::move(w)); });
  };
  return detail::park<T>(std::move(strand), std::move(start), run);
}

// The same for a caller on the endpoint's thread (a handle's call; see
// strand.hpp): `start` runs right here, inside the call, with no trip
// through the strand. The result still comes by a post to the caller's
// executor, never from inside the code that completes the Waiter.
template <class T, class Start>
asio::awaitable<T> park_here(Strand strand, Start start) {
  expect_endpoint_thread(strand);
  auto run = [](Strand&, Waiter<T> w, Start start_fn) { start_fn(std::move(w)); };
  return detail::park<T>(std::move(strand), std::move(start), run);
}

}  // namespace quorvels::overlay
