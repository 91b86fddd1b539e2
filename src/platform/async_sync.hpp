// Async mutual exclusion and counting semaphores for coroutines.
//
// Both are built on Asio's concurrent channel: a buffered channel with N
// slots is a semaphore with N permits. Sending takes a permit (waiting, in
// FIFO order, when none is free) and receiving gives one back. Waits can be
// cancelled like any other Asio operation, and a cancelled wait takes no
// permit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace quorvels {

class Semaphore;

// One permit, given back when the Permit ends. Movable, not copyable.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
  Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  explicit operator bool() const { return owner_ != nullptr; }
  // Gives the permit back now.
  void release();

 private:
  std::shared_ptr<Semaphore> owner_;
};

// A counting semaphore shared by reference (create it with make_shared).
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  Semaphore(boost::asio::any_io_executor ex, std::size_t permits) : channel_(ex, permits) {}

  // Waits for a permit, first come first served. A permit that is free
  // (nobody waits before this caller) is taken at once, without a turn of
  // the executor: a burst of callers is served in one go, not one per turn.
  boost::asio::awaitable<Permit> acquire() {
    if (Permit p = try_acquire()) co_return p;
    co_await channel_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Permit(shared_from_this());
  }

  // Takes a permit only when one is free at once.
  Permit try_acquire() {
    if (!channel_.try_send(boost::system::error_code{})) return Permit();
    return Permit(shared_from_this());
  }

 private:
  friend class Permit;
  void give_back() {
    channel_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

inline void Permit::release() {
  if (owner_) {
    owner_->give_back();
    owner_.reset();
  }
}

// An async mutex around a value: `lock()` waits (FIFO) and gives a guard
// through which the value is reached; the lock is released with the guard.
template <class T>
class AsyncMutex {
 public:
  template <class... Args>
  explicit AsyncMutex(boost::asio::any_io_executor ex, Args&&... args)
      : permits_(std::make_shared<Semaphore>(ex, 1)), value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncMutex;
    Guard(Permit p, T* v) : permit_(std::move(p)), value_(v) {}
    Permit permit_;
    T* value_;
  };

  boost::asio::awaitable<Guard> lock() {
    Permit p = co_await permits_->acquire();
    co_return Guard(std::move(p), &value_);
  }

 private:
  std::shared_ptr<Semaphore> permits_;
  T value_;
};

}  // namespace quorvels
