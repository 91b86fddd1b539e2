#include "cli/supervision.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <optional>

#include "cli/pairing_input.hpp"
#include "support/fake_clock.hpp"

namespace quorvels {
namespace {

EndpointId id_of(uint8_t fill) {
  EndpointId id;
  id.bytes.fill(fill);
  return id;
}

TEST(ReadyOutput, JsonObjectsAreCompactSortedAndEscaped) {
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(host_ready_json(id_of(0xaa), "quorvels://connect/endpoint/x?invite=y", "/h/host.json",
                            *SocketAddr::parse("[::1]:8787")),
            "{\"endpointId\":\"" + a +
                "\",\"event\":\"ready\",\"pairing\":\"quorvels://connect/endpoint/x?invite=y\",\"role\":\"host\","
                "\"state\":\"/h/host.json\",\"target\":\"[::1]:8787\"}\n");
  EXPECT_EQ(client_ready_json(id_of(0xaa), id_of(0xbb), "/tmp/q\"uote\\d\x01\xC3\xA9.json", "http://127.0.0.1:8787/"),
            "{\"endpointId\":\"" + a + "\",\"event\":\"ready\",\"remoteEndpointId\":\"" + b +
                "\",\"role\":\"client\",\"state\":\"/tmp/q\\\"uote\\\\d\\u0001\xC3\xA9.json\","
                "\"url\":\"http://127.0.0.1:8787/\"}\n");
  // A path that is not UTF-8 is shown with a replacement character.
  EXPECT_NE(client_ready_json(id_of(1), id_of(2), "/tmp/\xFF", "u").find("/tmp/\xEF\xBF\xBD"), std::string::npos);
}

TEST(ReadyOutput, TextLines) {
  EXPECT_EQ(host_ready_text("CODE", *SocketAddr::parse("[::1]:8787")),
            "Remote machine ready\nApp Server: http://[::1]:8787\nPairing code (single use): CODE\n");
  EXPECT_EQ(client_ready_text("http://127.0.0.1:5/"), "Connected to remote machine\nOpen: http://127.0.0.1:5/\n");
}

TEST(PairingInput, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  code  ", "code"},
      {"code\r\n", "code"},
      {"\t\v\fcode\n", "code"},
      {"\xC2\xA0\xE3\x80\x80" "code\xE2\x80\xA8\xC2\x85", "code"},
      {"co de", "co de"},
      {"\xE2\x80\x8B" "code", "\xE2\x80\x8B" "code"},  // zero-width space is not white space
      {" \n ", ""},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

class StdinFile {
 public:
  explicit StdinFile(const std::string& data) : f_(tmpfile()) {
    fwrite(data.data(), 1, data.size(), f_);
    rewind(f_);
  }
  ~StdinFile() { fclose(f_); }
  std::FILE* get() { return f_; }

 private:
  std::FILE* f_;
};

TEST(PairingInput, ReadsOneLineOrEverything) {
  StdinFile one("code one\nrest\n");
  EXPECT_EQ(*read_pairing_text(one.get(), false), "code one\n");
  EXPECT_EQ(*read_pairing_text(one.get(), false), "rest\n");
  EXPECT_EQ(*read_pairing_text(one.get(), false), "");

  StdinFile all("a\nb\nc");
  EXPECT_EQ(*read_pairing_text(all.get(), true), "a\nb\nc");

  StdinFile bad("abc\xFF\n");
  auto r = read_pairing_text(bad.get(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
}

// When the stop request comes: at once, after the event loop has run what
// it had to run (a hundred turns of it), or never.
enum class Stop { at_once, after_a_drain, never };

// The end of serving, with the ready output written to `fd` by a writer of
// its own and a stop request that completes with `stop` as `when` says.
// With `written_first`, the writer has dealt with the ready output before
// anybody waits for it (a text queued behind it has been dealt with). The
// moment that a failed stop gives the ready output passes on a fake clock
// that stands still: serving that waited it out would not end.
struct Served {
  Status result;
  bool stop_came_first = false;  // the stop request had come when serving ended
};
awaitable<Status> request_stop(Stop when, Status outcome, std::shared_ptr<testing::FakeClock> clock,
                               std::shared_ptr<bool> requested) {
  auto ex = co_await asio::this_coro::executor;
  if (when == Stop::never) {
    ClockTimer never(ex, clock->clock());
    never.expires_after(std::chrono::hours(1));
    co_await never.async_wait(as_value);
  }
  for (int turn = 0; when == Stop::after_a_drain && turn < 100; ++turn) co_await asio::post(ex, asio::use_awaitable);
  *requested = true;
  co_return outcome;
}
Served serve(int fd, bool written_first, Stop when, Status stop) {
  asio::io_context io;
  StdoutWriter writer(fd);
  auto ready = std::make_shared<StdoutText>(io.get_executor(), "ready\n", writer);
  if (written_first) {
    std::promise<void> behind;
    auto dealt_with = behind.get_future();
    writer.push_text(".", [&behind](Status) { behind.set_value(); });
    EXPECT_EQ(dealt_with.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the writer never wrote";
  }
  auto clock = testing::FakeClock::make();
  auto requested = std::make_shared<bool>(false);
  std::optional<Served> out;
  asio::co_spawn(io, serve_until_stopped(ready, request_stop(when, std::move(stop), clock, requested), clock->clock()),
                 [&](std::exception_ptr, Status s) { out = Served{std::move(s), *requested}; });
  // Only a fault keeps it going this long.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(out.has_value()) << "serving did not end";
  // What still waits on the fake clock ends.
  clock->advance(std::chrono::hours(2));
  io.restart();
  io.poll();
  return out.value_or(Served{Status(Error("did not end")), false});
}

TEST(ServeUntilStopped, EndsOnRequestWhileTheReadyOutputWaitsForItsReader) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string page(4096, '.');
  while (::write(fds[1], page.data(), page.size()) > 0) {
  }
  auto served = serve(fds[1], false, Stop::after_a_drain, Status{});
  EXPECT_TRUE(served.result.ok());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ServeUntilStopped, AReadyOutputWrittenBeforeAnyoneWaitedWaitsForTheStopRequest) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  auto served = serve(null, true, Stop::after_a_drain, Status{});
  EXPECT_TRUE(served.result.ok()) << served.result.error().message();
  EXPECT_TRUE(served.stop_came_first) << "serving ended before the stop request";
  ::close(null);
}

TEST(ServeUntilStopped, AReadyOutputThatCannotBeWrittenEndsIt) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::string no_space = "No space left on device (os error 28)";
  // While waiting for the stop request.
  EXPECT_EQ(serve(full, true, Stop::never, Status{}).result.error().chain(), std::vector{no_space});
  // Also when the stop request failed at once: the ready output came first.
  EXPECT_EQ(serve(full, true, Stop::at_once, Error("no handler")).result.error().chain(),
            std::vector{no_space});
  ::close(full);
}

TEST(ServeUntilStopped, AFailedStopRequestIsTheResultOnceTheReadyOutputIsWritten) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_EQ(serve(null, true, Stop::at_once, Error("no handler")).result.error().message(), "no handler");
  ::close(null);
}

}  // namespace
}  // namespace quorvels
