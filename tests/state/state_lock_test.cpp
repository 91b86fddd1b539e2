#include "state/state_lock.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fixture.hpp"
#include "state/state_files.hpp"

namespace quorvels {
namespace {

using testing::ScratchDir;
using testing::spit;

// Whether a separate process can take the lock on `path` now (flock locks
// belong to the open file, so a child sees the parent's lock).
bool free_for_another_process(const std::string& path) {
  pid_t child = fork();
  if (child == 0) _exit(lock_state_file(path).ok() ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(StateLock, OneHolderPerStateFileUntilItEnds) {
  ScratchDir dir;
  const std::string path = dir / "remote/host.json";
  {
    auto first = lock_state_file(path);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(first->held());
    // Taken before the state exists, so that creation is covered too.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(testing::mode_of(lock_path(path)), 0600u);
    auto second = lock_state_file(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "another process is using " + path);
    EXPECT_EQ(second.error().chain().size(), 1u);
    EXPECT_FALSE(free_for_another_process(path));
    // Another state file in the same directory is not affected.
    EXPECT_TRUE(lock_state_file(dir / "remote/other.json").ok());
    // A moved lock is still held.
    StateLock moved = std::move(*first);
    EXPECT_FALSE(lock_state_file(path).ok());
  }
  EXPECT_TRUE(free_for_another_process(path));
  EXPECT_TRUE(lock_state_file(path).ok());
}

TEST(StateLock, LinkAndTargetShareOneLock) {
  ScratchDir dir;
  spit(dir / "host.json", "{}");
  std::filesystem::create_symlink("host.json", dir / "alias.json");
  auto through_link = lock_state_file(dir / "alias.json");
  ASSERT_TRUE(through_link.ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "host.json.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "alias.json.lock"));
  auto direct = lock_state_file(dir / "host.json");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "another process is using " + (dir / "host.json"));
}

TEST(StateLock, FaultyLinksAreLeftToTheReader) {
  ScratchDir dir;
  std::filesystem::create_symlink(dir / "gone/host.json", dir / "dangling.json");
  auto dangling = lock_state_file(dir / "dangling.json");
  ASSERT_TRUE(dangling.ok());
  EXPECT_FALSE(dangling->held());
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));

  std::filesystem::create_symlink(dir / "b.json", dir / "a.json");
  std::filesystem::create_symlink(dir / "a.json", dir / "b.json");
  auto loop = lock_state_file(dir / "a.json");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(), "failed to read " + (dir / "a.json"));
  EXPECT_EQ(loop.error().chain().at(1), "Too many levels of symbolic links (os error 40)");
}

// Where no lock file can be created the state file itself is locked; a FIFO
// there is neither waited on nor read. Run in a child process that cannot
// write the directory (as root: the user nobody), which an alarm ends if it
// waits.
TEST(StateLock, FifoInADirectoryThatTakesNoLockFile) {
  const struct passwd* nobody = ::getpwnam("nobody");
  if (geteuid() == 0 && !nobody) GTEST_SKIP() << "no user nobody to drop root's privileges to";
  ScratchDir dir;
  const std::string path = dir / "host.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const uid_t uid = nobody ? nobody->pw_uid : 0;
  const gid_t gid = nobody ? nobody->pw_gid : 0;
  pid_t child = fork();
  if (child == 0) {
    ::alarm(10);
    if (geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) _exit(2);
    auto lock = lock_state_file(path);
    if (!lock.ok()) _exit(3);
    auto loaded = load_or_create_host_state(path, false);
    _exit(!loaded.ok() && loaded.error().message() == "failed to read " + path ? 0 : 4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (the alarm: it waited)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(lock_path(path)));
}

}  // namespace
}  // namespace quorvels
