// Callers parked on one condition, first come first served. A caller that
// is cancelled (see waiter.hpp) leaves the list at once with the value the
// list was given for that. Strand only.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "overlay/base/waiter.hpp"

namespace quorvels::overlay {

template <class T>
class WaiterList {
 public:
  // Parks `waiter` at the back. `alive` is the list's owner: a cancellation
  // that comes after the owner went finds nothing to do.
  void park(Waiter<T> waiter, std::weak_ptr<const void> alive, T on_cancel) {
    waiters_.push_back(std::move(waiter));
    const CancelHook* key = waiters_.back().key();
    waiters_.back().on_cancel([this, alive = std::move(alive), key, value = std::move(on_cancel)]() mutable {
      if (auto keep = alive.lock()) cancel(key, std::move(value));
    });
  }
  bool empty() const { return waiters_.empty(); }
  // The longest waiting caller, taken off the list.
  Waiter<T> pop_front() {
    Waiter<T> w = std::move(waiters_.front());
    waiters_.pop_front();
    return w;
  }
  // Completes every caller with `value`, and empties the list.
  void complete_all(const T& value) {
    auto waiters = std::exchange(waiters_, {});
    for (auto& w : waiters) w.complete(value);
  }

 private:
  void cancel(const CancelHook* key, T value) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w.key() == key; });
    if (it == waiters_.end()) return;
    it->complete(std::move(value));
    waiters_.erase(it);
  }

  std::deque<Waiter<T>> waiters_;
};

}  // namespace quorvels::overlay
