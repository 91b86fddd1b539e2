// Counts 5 ms ticks of an event loop's timer: a test reads the count
// before and after a call made on that loop to tell whether the loop kept
// running meanwhile.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>

namespace quorvels::test_support {

class LoopTicker {
 public:
  explicit LoopTicker(boost::asio::io_context& io) : timer_(io) { arm(); }
  LoopTicker(const LoopTicker&) = delete;
  LoopTicker& operator=(const LoopTicker&) = delete;

  int ticks() const { return ticks_.load(); }
  // Stops ticking; the loop can then run out of work.
  void stop() { timer_.cancel(); }

 private:
  void arm() {
    timer_.expires_after(std::chrono::milliseconds(5));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      ++ticks_;
      arm();
    });
  }

  boost::asio::steady_timer timer_;
  std::atomic<int> ticks_{0};
};

}  // namespace quorvels::test_support
