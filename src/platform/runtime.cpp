#include "platform/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace quorvels {

namespace {

Runtime* current = nullptr;

// Threads of the pool for blocking work.
constexpr unsigned BLOCKING_THREADS = 2;

// Starts the blocking pool: an io_context run by its own threads until the
// process ends. A thread that cannot be created stops the context and
// joins the threads already running before the error is thrown again.
asio::io_context* start_blocking_pool() {
  auto pool = std::make_unique<asio::io_context>(static_cast<int>(BLOCKING_THREADS));
  auto work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(pool->get_executor());
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < BLOCKING_THREADS; ++i) threads.emplace_back([p = pool.get()] { p->run(); });
  } catch (...) {
    pool->stop();
    for (auto& t : threads) t.join();
    throw;
  }
  for (auto& t : threads) t.detach();
  // Leaked on purpose, so that the pool never runs out of work, but kept
  // where a leak checker sees it: only what nothing points to is reported.
  static auto* kept = new std::vector<std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>>>();
  kept->push_back(std::move(work));
  return pool.release();
}

}  // namespace

Runtime::Runtime(unsigned threads) : io_(static_cast<int>(threads)), io_work_(asio::make_work_guard(io_)) {
  try {
    // The first timer brings the reactor up; Asio would otherwise create it
    // on the first socket or timer, and fail there.
    { asio::steady_timer reactor_now(io_); }
    for (unsigned i = 1; i < threads; ++i) {
      workers_.emplace_back([this] {
        {
          std::unique_lock lock(gate_mutex_);
          gate_.wait(lock, [this] { return gate_open_; });
        }
        io_.run();
      });
    }
    blocking_ = start_blocking_pool();
  } catch (...) {
    join_workers();
    throw;
  }
  current = this;
}

Runtime::~Runtime() {
  join_workers();
  // Drop every pending handler (and the coroutine frames they own) now,
  // while the objects they refer to still exist.
  io_.stop();
  if (current == this) current = nullptr;
}

unsigned Runtime::default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void Runtime::release_workers() {
  {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = true;
  }
  gate_.notify_all();
}

void Runtime::join_workers() {
  io_.stop();
  io_work_.reset();
  release_workers();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

void Runtime::run() {
  release_workers();
  io_.run();
  join_workers();
}

void Runtime::stop() { io_.stop(); }

Runtime& runtime() { return *current; }

namespace {

// How often the stand-in of `block_in_place` looks whether it may stop.
constexpr auto STAND_IN_SLICE = std::chrono::milliseconds(5);

}  // namespace

void block_in_place(const std::function<void()>& fn) {
  asio::io_context* io = current ? &current->io() : nullptr;
  if (!io || !io->get_executor().running_in_this_thread()) {
    fn();
    return;
  }
  std::atomic<bool> done{false};
  std::thread stand_in;
  try {
    stand_in = std::thread([io, &done] {
      while (!done.load(std::memory_order_acquire) && !io->stopped()) io->run_one_for(STAND_IN_SLICE);
    });
  } catch (const std::system_error&) {
    // No thread to spare: the loop waits, as it would without this.
    fn();
    return;
  }
  try {
    fn();
  } catch (...) {
    done.store(true, std::memory_order_release);
    stand_in.join();
    throw;
  }
  done.store(true, std::memory_order_release);
  // The stand-in finishes the handler it is running, if any, and leaves.
  stand_in.join();
}

}  // namespace quorvels
