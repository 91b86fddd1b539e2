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
    block_in_place([] { std::this_thread::sleep_for(300ms); });
    during = ticker.ticks() - before;
    ticker.stop();
    rt.stop();
  });
  rt.run();
  // About 60 ticks of 5 ms fit; a loop that waited would give none.
  EXPECT_GT(during, 10);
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
