#include "platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

namespace quorvels {

namespace {
Runtime* current = nullptr;
}

Runtime::Runtime() : io_(static_cast<int>(default_threads())), blocking_(new asio::thread_pool(2)) {
  current = this;
}

Runtime::~Runtime() {
  // Drop every pending handler (and the coroutine frames they own) now,
  // while the objects they refer to still exist.
  io_.stop();
  if (current == this) current = nullptr;
}

unsigned Runtime::default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void Runtime::run(unsigned threads) {
  auto guard = asio::make_work_guard(io_);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : workers) t.join();
  // What was already due when the runtime stopped still runs once: an
  // endpoint's destructor posts its shut-down, which is what drops the
  // endpoint's references to its connections (and theirs to it).
  io_.restart();
  io_.poll();
}

void Runtime::stop() { io_.stop(); }

Runtime& runtime() { return *current; }

}  // namespace quorvels
