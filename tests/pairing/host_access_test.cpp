#include "pairing/host_access.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/hex.hpp"
#include "platform/runtime.hpp"
#include "state/paths.hpp"
#include "support/loop_ticker.hpp"
#include "ticket_fixtures.hpp"

namespace quorvels {
namespace {

namespace fs = std::filesystem;
using fixtures::test_id;

constexpr char SECRET_TEXT[] = "5ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2";

std::array<uint8_t, 32> invite_bytes() {
  std::array<uint8_t, 32> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0xA0 + i);
  return a;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A host state file in a fresh directory, holding one known peer.
class HostAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvels-access-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/state";
    path_ = dir_ + "/host.json";
    initial_ = HostState{SECRET_TEXT, {known_.to_text()}};
    ASSERT_TRUE(write_private(path_, serialize(initial_)).ok());
    initial_file_ = read_file(path_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  HostAccess make(HostState state) { return HostAccess(path_, std::move(state), invite_bytes()); }
  HostAccess make() { return make(initial_); }

  // The file holds exactly `state` in the host state layout.
  void expect_file(const HostState& state) { EXPECT_EQ(read_file(path_), serialize(state) + "\n"); }

  std::string root_, dir_, path_;
  HostState initial_;
  std::string initial_file_;
  const EndpointId known_ = test_id(10);
  const EndpointId newcomer_ = test_id(11);
  const EndpointId second_ = test_id(12);
};

TEST_F(HostAccessTest, KnownPeerWithWrongInviteIsAuthorisedAndInviteStaysPending) {
  HostAccess access = make();
  auto wrong = invite_bytes();
  wrong[3] ^= 0xFF;
  auto r = access.authorize(known_, wrong);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(access.invite_pending());
  EXPECT_EQ(access.state().peers, initial_.peers);
  EXPECT_EQ(read_file(path_), initial_file_);
  EXPECT_TRUE(access.can_attempt(newcomer_));
}

TEST_F(HostAccessTest, KnownPeerWithPendingInviteDoesNotUseItUp) {
  HostAccess access = make();
  auto r = access.authorize(known_, invite_bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(access.invite_pending());
  EXPECT_EQ(read_file(path_), initial_file_);
  // The invite still admits a new endpoint afterwards.
  auto n = access.authorize(newcomer_, invite_bytes());
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(*n);
}

TEST_F(HostAccessTest, NewEndpointWithInviteIsRecordedAndInviteIsUsedUp) {
  HostAccess access = make();
  EXPECT_TRUE(access.can_attempt(newcomer_));
  auto r = access.authorize(newcomer_, invite_bytes());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(access.invite_pending());

  const HostState expected{SECRET_TEXT, {known_.to_text(), newcomer_.to_text()}};
  expect_file(expected);
  EXPECT_EQ(access.state().peers, expected.peers);
  EXPECT_EQ(access.state().secret_key, SECRET_TEXT);
  const std::string after_first = read_file(path_);

  // A second new endpoint with the same invite is refused, and then turned
  // away at connection time; the accepted ones stay accepted.
  auto second = access.authorize(second_, invite_bytes());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_FALSE(access.can_attempt(second_));
  EXPECT_TRUE(access.can_attempt(newcomer_));
  EXPECT_TRUE(access.can_attempt(known_));
  auto again = access.authorize(newcomer_, std::array<uint8_t, 32>{});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  EXPECT_EQ(read_file(path_), after_first);
}

TEST_F(HostAccessTest, InviteDifferingInAnyOneByteIsRefused) {
  HostAccess access = make();
  for (size_t i = 0; i < 32; ++i) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " flip " << int(flip));
      auto presented = invite_bytes();
      presented[i] ^= flip;
      auto r = access.authorize(newcomer_, presented);
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(*r);
    }
  }
  EXPECT_TRUE(access.invite_pending());
  EXPECT_EQ(access.state().peers, initial_.peers);
  EXPECT_EQ(read_file(path_), initial_file_);
}

TEST_F(HostAccessTest, WhileInviteIsPendingEveryEndpointMayAttempt) {
  HostAccess access = make();
  for (uint8_t seed = 20; seed < 30; ++seed) {
    const EndpointId id = test_id(seed);
    EXPECT_TRUE(access.can_attempt(id));
    auto r = access.authorize(id, std::array<uint8_t, 32>{});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(access.can_attempt(id));  // still pending: anyone may try
  }
  EXPECT_TRUE(access.can_attempt(EndpointId{}));
}

TEST_F(HostAccessTest, UpperCasePeerTextNeverMatches) {
  std::string upper_text = newcomer_.to_text();
  for (auto& c : upper_text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper_text, newcomer_.to_text());
  HostAccess access = make(HostState{SECRET_TEXT, {upper_text}});
  auto wrong = access.authorize(newcomer_, std::array<uint8_t, 32>{});
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(*wrong);
  // With the invite it pairs again, and the lower-case text is appended.
  auto r = access.authorize(newcomer_, invite_bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(access.state().peers, (std::vector<std::string>{upper_text, newcomer_.to_text()}));

  HostAccess used = make(HostState{SECRET_TEXT, {upper_text}});
  ASSERT_TRUE(used.authorize(second_, invite_bytes()).ok());
  EXPECT_FALSE(used.can_attempt(newcomer_));
}

TEST_F(HostAccessTest, DuplicatePeersDoNoHarm) {
  HostAccess access = make(HostState{SECRET_TEXT, {known_.to_text(), known_.to_text()}});
  ASSERT_TRUE(access.authorize(newcomer_, invite_bytes()).ok());
  EXPECT_TRUE(access.can_attempt(known_));
  auto r = access.authorize(known_, std::array<uint8_t, 32>{});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  expect_file(HostState{SECRET_TEXT, {known_.to_text(), known_.to_text(), newcomer_.to_text()}});
}

TEST_F(HostAccessTest, DescriptionShowsNeitherSecretKeyNorInvite) {
  HostAccess access = make();
  std::ostringstream streamed;
  streamed << access;
  const std::string invite_hex = hex_encode(invite_bytes());
  for (const std::string& text : {access.describe(), streamed.str(), testing::PrintToString(access)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find(SECRET_TEXT), std::string::npos);
    EXPECT_EQ(text.find(invite_hex), std::string::npos);
    EXPECT_NE(text.find(path_), std::string::npos);
    EXPECT_NE(text.find("pending"), std::string::npos);
  }
}

// Makes the state file impossible to replace, and possible again, by one of
// two real file-system means.
class WriteBlocker {
 public:
  virtual ~WriteBlocker() = default;
  // False (with a reason) when this machine cannot provide the block.
  virtual bool block(std::string& why_not) = 0;
  virtual void unblock() = 0;
  // The system errors the blocked write may fail with.
  virtual std::vector<int> expected_errors() const = 0;
};

// A directory with contents under this process's temporary name: a leftover
// file there is removed and the write goes on, but a directory cannot be
// removed in its place, for any user, root included.
class LeftoverTemporaryFile : public WriteBlocker {
 public:
  explicit LeftoverTemporaryFile(std::string path) : tmp_(temporary_path(path, ::getpid())) {}
  bool block(std::string&) override {
    fs::create_directories(tmp_ + "/inside");
    return fs::is_directory(tmp_);
  }
  void unblock() override { fs::remove_all(tmp_); }
  std::vector<int> expected_errors() const override { return {EISDIR, EEXIST}; }

 private:
  std::string tmp_;
};

// A read-only state directory. Root ignores permission bits, so as root the
// directory is bind-mounted read-only onto itself inside a private mount
// namespace of the test thread (needs CAP_SYS_ADMIN); other users get
// chmod 0555.
class ReadOnlyDirectory : public WriteBlocker {
 public:
  explicit ReadOnlyDirectory(std::string dir) : dir_(std::move(dir)) {}
  ~ReadOnlyDirectory() override { unblock(); }
  bool block(std::string& why_not) override {
    if (::geteuid() != 0) {
      chmodded_ = ::chmod(dir_.c_str(), 0555) == 0;
      if (!chmodded_) why_not = std::strerror(errno);
      return chmodded_;
    }
    // Mount namespaces are per thread; this one stays private to the test
    // thread and never propagates back to the machine.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_not = std::string("running as root without a private read-only mount: ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      why_not = std::string("read-only remount failed: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  void unblock() override {
    if (chmodded_) ::chmod(dir_.c_str(), 0755);
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    chmodded_ = mounted_ = false;
  }
  std::vector<int> expected_errors() const override { return {EROFS, EACCES}; }

 private:
  std::string dir_;
  bool chmodded_ = false;
  bool mounted_ = false;
};

// A failed write leaves memory, file and invite as they were; once the cause
// is gone the same endpoint's next handshake succeeds.
void failed_write_changes_nothing(HostAccess& access, WriteBlocker& blocker, const std::string& path,
                                  const std::string& initial_file, const EndpointId& newcomer) {
  const HostState before = access.state();
  std::string why_not;
  if (!blocker.block(why_not)) GTEST_SKIP() << why_not;

  auto r = access.authorize(newcomer, invite_bytes());
  ASSERT_FALSE(r.ok()) << "the write should have failed";
  EXPECT_EQ(r.error().message(), "failed to create " + temporary_path(path, ::getpid()));
  EXPECT_FALSE(r.error().causes().empty());
  const auto allowed = blocker.expected_errors();
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), r.error().os_error()), allowed.end())
      << r.error().causes().back();
  EXPECT_TRUE(access.invite_pending());
  EXPECT_EQ(access.state().peers, before.peers);
  EXPECT_EQ(read_file(path), initial_file);
  EXPECT_TRUE(access.can_attempt(newcomer));

  blocker.unblock();
  auto retry = access.authorize(newcomer, invite_bytes());
  ASSERT_TRUE(retry.ok()) << retry.error().message();
  EXPECT_TRUE(*retry);
  EXPECT_FALSE(access.invite_pending());
  EXPECT_EQ(access.state().peers.back(), newcomer.to_text());
  EXPECT_EQ(read_file(path), serialize(access.state()) + "\n");
}

TEST_F(HostAccessTest, WriteErrorWithReadOnlyStateDirectory) {
  HostAccess access = make();
  ReadOnlyDirectory blocker(dir_);
  failed_write_changes_nothing(access, blocker, path_, initial_file_, newcomer_);
}

TEST_F(HostAccessTest, WriteErrorWithLeftoverTemporaryFile) {
  HostAccess access = make();
  LeftoverTemporaryFile blocker(path_);
  failed_write_changes_nothing(access, blocker, path_, initial_file_, newcomer_);
}

// Holds every file opened in a directory for a while before letting the open
// through (fanotify permission events, which need CAP_SYS_ADMIN): a write
// into that directory then takes at least that long.
class SlowOpens {
 public:
  SlowOpens(const std::string& dir, std::chrono::milliseconds hold) : hold_(hold) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0) {
      why_not_ = std::string("no fanotify permission events: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  // Closing the descriptor lets any open still held go through.
  ~SlowOpens() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& why_not() const { return why_not_; }

 private:
  void run() {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; n > 0 && FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        std::this_thread::sleep_for(hold_);
        fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(fd_, &allow, sizeof allow);
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  }

  std::chrono::milliseconds hold_;
  int fd_ = -1;
  std::string why_not_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Pairing a new client on the event loop: while the state file is written,
// every other task goes on.
TEST_F(HostAccessTest, ASlowStateWriteLeavesTheEventLoopRunning) {
  using namespace std::chrono_literals;
  SlowOpens slow(dir_, 300ms);
  if (!slow.why_not().empty()) GTEST_SKIP() << slow.why_not();
  HostAccess access = make();
  Runtime rt(1);
  test_support::LoopTicker ticker(rt.io());
  std::optional<Result<bool>> answer;
  int during = -1;
  std::chrono::steady_clock::duration took{};
  boost::asio::post(rt.io(), [&] {
    const int before = ticker.ticks();
    const auto start = std::chrono::steady_clock::now();
    answer.emplace(access.authorize(newcomer_, invite_bytes()));
    took = std::chrono::steady_clock::now() - start;
    during = ticker.ticks() - before;
    ticker.stop();
    rt.stop();
  });
  rt.run();
  ASSERT_TRUE(answer && answer->ok() && **answer);
  expect_file(HostState{SECRET_TEXT, {known_.to_text(), newcomer_.to_text()}});
  if (took < 250ms) GTEST_SKIP() << "the state file's open was not held";
  // About 60 ticks of 5 ms fit into the write; a loop that waited for it gives none.
  EXPECT_GT(during, 10);
}

// Two new endpoints present the pending invite at the same moment from two
// threads, each taking the lock for one call as the host's tasks do: exactly
// one is accepted and recorded, the other refused.
TEST_F(HostAccessTest, TwoEndpointsRaceForTheInvite) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(write_private(path_, serialize(initial_)).ok());
    HostAccess access = make();
    std::mutex lock;
    std::latch start(2);
    bool answers[2] = {};
    bool errors[2] = {};
    const EndpointId ids[2] = {newcomer_, second_};
    bool admitted[2] = {};
    auto attempt = [&](int k) {
      {
        // Both connections are admitted before either handshake runs.
        std::lock_guard guard(lock);
        admitted[k] = access.can_attempt(ids[k]);
      }
      start.arrive_and_wait();
      std::lock_guard guard(lock);
      auto r = access.authorize(ids[k], invite_bytes());
      errors[k] = !r.ok();
      answers[k] = r.ok() && *r;
    };
    std::thread a(attempt, 0), b(attempt, 1);
    a.join();
    b.join();
    ASSERT_TRUE(admitted[0] && admitted[1]);
    ASSERT_FALSE(errors[0] || errors[1]);
    ASSERT_NE(answers[0], answers[1]) << "exactly one endpoint must win";
    const int winner = answers[0] ? 0 : 1;
    expect_file(HostState{SECRET_TEXT, {known_.to_text(), ids[winner].to_text()}});
    EXPECT_FALSE(access.can_attempt(ids[1 - winner]));
    EXPECT_TRUE(access.can_attempt(ids[winner]));
  }
}

}  // namespace
}  // namespace quorvels
