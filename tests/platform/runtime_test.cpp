#include "platform/runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <thread>

#include "support/loop_ticker.hpp"

namespace quorvels {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockInPlaceKeepsTheEventLoopRunning) {
  Runtime rt(1);
  test_support::LoopTicker ticker(rt.io());
  int during = -1;
  asio::post(rt.io(), [&] {
    const int before = ticker.ticks();
    // The blocking call lasts until the loop has ticked three times (or ten
    // seconds, a guard: a loop that waited would never tick). A bounded
    // poll: the ticker tells nobody of its ticks.
    block_in_place([&] {
      for (int i = 0; i < 10000 && ticker.ticks() - before < 3; ++i) std::this_thread::sleep_for(1ms);
    });
    during = ticker.ticks() - before;
    ticker.stop();
    rt.stop();
  });
  rt.run();
  EXPECT_GE(during, 3) << "the event loop waited for the blocking call";
}

TEST(Runtime, FailsToBuildWithoutDescriptorsForItsReactor) {
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  // Room for one new descriptor: the reactor needs three.
  tight.rlim_cur = static_cast<rlim_t>(probe) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool threw = false;
  try {
    Runtime rt(1);
  } catch (const std::exception&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(threw) << "the reactor was not created with the runtime";
}

}  // namespace
}  // namespace quorvels
