// A clock for tests: its time stands still until the test moves it with
// advance(), which completes every wait that has come due, in deadline order.
// Time limits are then tested by stepping to just before and just past them,
// with no real waiting.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/timer_clock.hpp"

namespace quorvels::testing {

class FakeClock final : public ClockSource, public std::enable_shared_from_this<FakeClock> {
 public:
  // Where a fresh clock's time starts: far from zero, like a machine that has
  // been up for a while.
  static constexpr uint64_t START_NS = 1'000'000'000'000;

  static std::shared_ptr<FakeClock> make() { return std::shared_ptr<FakeClock>(new FakeClock()); }

  // A Clock that reads this one, for options and constructors.
  Clock clock() { return Clock(shared_from_this()); }

  uint64_t now_ns() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Wall time: the system clock's at make(), moved on by advance() like the
  // steady time, and set apart from it by set_wall_ms() (a machine whose
  // clock is wrong, or is corrected).
  uint64_t wall_ms() const override {
    std::lock_guard lock(mu_);
    return wall_at_start_ms_ + (now_ - START_NS) / 1'000'000;
  }
  void set_wall_ms(uint64_t ms) {
    std::lock_guard lock(mu_);
    wall_at_start_ms_ = ms - (now_ - START_NS) / 1'000'000;
  }

  // Moves the time on by `d` and completes, in deadline order, every wait
  // whose deadline has been reached (each on its own executor). Waits that
  // those completions start are judged against the new time when they start.
  // Returns how many waits came due.
  size_t advance(std::chrono::nanoseconds d) {
    std::vector<Wait> due;
    {
      std::lock_guard lock(mu_);
      now_ += static_cast<uint64_t>(d.count());
      while (!waits_.empty() && waits_.begin()->first.deadline <= now_) {
        due.push_back(std::move(waits_.begin()->second));
        waits_.erase(waits_.begin());
      }
    }
    for (auto& w : due) complete(std::move(w), {});
    return due.size();
  }

  // Completions posted and not run to their end yet. Zero means every
  // handler that the time so far made due has finished, along with whatever
  // it started without leaving its thread: what a test waits for after
  // advance() before it looks at the effects.
  size_t in_flight() const { return in_flight_.load(); }

  // Waits started and not completed yet.
  size_t pending() const {
    std::lock_guard lock(mu_);
    return waits_.size();
  }

  // The earliest deadline of the pending waits; nothing when none is
  // pending. Tells a test which wait a task is in.
  std::optional<uint64_t> next_deadline_ns() const {
    std::lock_guard lock(mu_);
    if (waits_.empty()) return std::nullopt;
    return waits_.begin()->first.deadline;
  }

  // Whether a pending wait has its deadline in [`from_ns`, `to_ns`]: that a
  // task whose wait began within a known stretch of the time is still in it.
  bool waiting_between(uint64_t from_ns, uint64_t to_ns) const {
    std::lock_guard lock(mu_);
    for (const auto& [key, wait] : waits_) {
      if (key.deadline >= from_ns && key.deadline <= to_ns) return true;
    }
    return false;
  }

  void wait(const void* timer, uint64_t deadline, const boost::asio::any_io_executor& io,
            WaitHandler handler) override {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    // Like a real timer's, a pending wait keeps its io_context running.
    auto work = boost::asio::prefer(io, boost::asio::execution::outstanding_work.tracked);
    std::unique_lock lock(mu_);
    if (deadline <= now_) {
      lock.unlock();
      complete(Wait{timer, std::move(work), std::move(handler)}, {});
      return;
    }
    const Key key{deadline, next_seq_++};
    if (slot.is_connected()) {
      slot.template emplace<Canceller>(weak_from_this(), key);
    }
    waits_.emplace(key, Wait{timer, std::move(work), std::move(handler)});
  }

  size_t cancel(const void* timer) override {
    std::vector<Wait> aborted;
    {
      std::lock_guard lock(mu_);
      for (auto it = waits_.begin(); it != waits_.end();) {
        if (it->second.timer == timer) {
          aborted.push_back(std::move(it->second));
          it = waits_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : aborted) complete(std::move(w), boost::asio::error::operation_aborted);
    return aborted.size();
  }

 private:
  // Orders waits by deadline, then by the order they were started.
  struct Key {
    uint64_t deadline;
    uint64_t seq;
    bool operator<(const Key& o) const { return deadline != o.deadline ? deadline < o.deadline : seq < o.seq; }
  };
  struct Wait {
    const void* timer;
    // The timer's executor, holding its io_context's work while the wait
    // is pending.
    boost::asio::any_io_executor io;
    WaitHandler handler;
  };
  // Installed in a wait's cancellation slot: aborts that one wait, if it is
  // still pending when the slot is emitted.
  struct Canceller {
    std::weak_ptr<FakeClock> clock;
    Key key;
    void operator()(boost::asio::cancellation_type) const {
      if (auto c = clock.lock()) c->cancel_one(key);
    }
  };

  FakeClock() = default;

  void cancel_one(const Key& key) {
    std::optional<Wait> aborted;
    {
      std::lock_guard lock(mu_);
      auto it = waits_.find(key);
      if (it == waits_.end()) return;
      aborted.emplace(std::move(it->second));
      waits_.erase(it);
    }
    complete(std::move(*aborted), boost::asio::error::operation_aborted);
  }

  // Posts the completion through the timer's executor to the handler's; the
  // cancellation slot is let go there, where the slot's owner emits it.
  void complete(Wait w, boost::system::error_code ec) {
    auto ex = boost::asio::get_associated_executor(w.handler, w.io);
    in_flight_ += 1;
    boost::asio::post(w.io, boost::asio::bind_executor(
                                ex, [self = shared_from_this(), handler = std::move(w.handler), ec]() mutable {
                                  boost::asio::get_associated_cancellation_slot(handler).clear();
                                  std::move(handler)(ec);
                                  self->in_flight_ -= 1;
                                }));
  }

  mutable std::mutex mu_;
  uint64_t now_ = START_NS;  // guarded by mu_
  uint64_t wall_at_start_ms_ = quorvels::wall_ms();  // guarded by mu_
  uint64_t next_seq_ = 0;  // guarded by mu_
  std::atomic<size_t> in_flight_{0};
  std::map<Key, Wait> waits_;  // guarded by mu_
};

}  // namespace quorvels::testing
