#include "state/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.hpp"

namespace quorvels {
namespace {

using testing::EnvVar;
using testing::ScratchDir;
using testing::slurp;
using testing::spit;

TEST(RemoteRoot, DataDirThenHomeThenPasswordDatabase) {
  {
    EnvVar data("DATA_DIR", "/var/lib/app");
    EnvVar home("HOME", std::nullopt);
    EXPECT_EQ(*remote_root(), "/var/lib/app/remote");
    EXPECT_EQ(*default_host_state_path(), "/var/lib/app/remote/host.json");
  }
  {
    EnvVar data("DATA_DIR", "/srv/x/");
    EXPECT_EQ(*remote_root(), "/srv/x/remote");
  }
  {
    EnvVar data("DATA_DIR", "");
    EnvVar home("HOME", "/home/user");
    EXPECT_EQ(*remote_root(), "/home/user/.merrowind/orvane/remote");
    EXPECT_EQ(*default_host_state_path(), "/home/user/.merrowind/orvane/remote/host.json");
    EndpointId id;
    id.bytes.fill(0xab);
    EXPECT_EQ(*default_client_state_path(id), "/home/user/.merrowind/orvane/remote/clients/" + id.to_text() + ".json");
    EXPECT_EQ(id.to_text().size(), 64u);
  }
  {
    EnvVar data("DATA_DIR", std::nullopt);
    EnvVar home("HOME", "");
    // The password database knows the user running the tests.
    auto root = remote_root();
    ASSERT_TRUE(root.ok());
    EXPECT_TRUE(root->ends_with("/.merrowind/orvane/remote")) << *root;
  }
  {
    EnvVar data("DATA_DIR", "relative/dir");
    EXPECT_EQ(*remote_root(), "relative/dir/remote");
  }
}

TEST(TemporaryPath, ReplacesTheExtensionWithPidAndTmp) {
  struct Case {
    const char* path;
    const char* tmp;
  };
  const Case cases[] = {
      {"host.json", "host.77.tmp"},
      {"state", "state.77.tmp"},
      {"a.b.json", "a.b.77.tmp"},
      {"/x/y/host.json", "/x/y/host.77.tmp"},
      {"/x.d/state", "/x.d/state.77.tmp"},
      {".hidden", ".hidden.77.tmp"},
      {"dir/.cfg.json", "dir/.cfg.77.tmp"},
      {"trail.", "trail.77.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_path(c.path, 77), c.tmp) << c.path;
}

TEST(WritePrivate, WritesContentsAndLineFeedWithOwnerOnlyMode) {
  ScratchDir dir;
  mode_t old = umask(022);
  std::string target = dir / "deep/chain/of/dirs/file.json";
  ASSERT_TRUE(write_private(target, "abc").ok());
  EXPECT_EQ(slurp(target), "abc\n");
  EXPECT_EQ(testing::mode_of(target), 0600u);
  EXPECT_EQ(testing::mode_of(dir / "deep/chain"), 0755u);

  // Replacing a file of mode 0644 leaves 0600.
  std::string loose = dir / "loose.json";
  spit(loose, "old");
  chmod(loose.c_str(), 0644);
  ASSERT_TRUE(write_private(loose, "new").ok());
  EXPECT_EQ(slurp(loose), "new\n");
  EXPECT_EQ(testing::mode_of(loose), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temporary_path(loose, getpid())));
  umask(old);
}

TEST(WritePrivate, BareFileNameWritesIntoTheWorkingDirectory) {
  ScratchDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = write_private("bare.json", "{}");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(slurp(dir / "bare.json"), "{}\n");
}

TEST(WritePrivate, LeftoverTemporaryFileFailsAndKeepsTheTarget) {
  ScratchDir dir;
  std::string target = dir / "host.json";
  spit(target, "previous");
  std::string tmp = temporary_path(target, getpid());
  spit(tmp, "leftover");
  auto r = write_private(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to create " + tmp);
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[1], "File exists (os error 17)");
  EXPECT_EQ(slurp(target), "previous");
  EXPECT_EQ(slurp(tmp), "leftover");
}

TEST(WritePrivate, TargetThatIsADirectoryFailsAtRenameAndLeavesTheTemporary) {
  ScratchDir dir;
  std::string target = dir / "state.json";
  std::filesystem::create_directory(target);
  auto r = write_private(target, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to replace " + target);
  EXPECT_EQ(r.error().chain().size(), 2u);
  std::string tmp = temporary_path(target, getpid());
  EXPECT_EQ(slurp(tmp), "x\n");
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(WritePrivate, UncreatableParentNamesTheParent) {
  ScratchDir dir;
  spit(dir / "plainfile", "");
  std::string target = dir / "plainfile/sub/host.json";
  auto r = write_private(target, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to create " + (dir / "plainfile/sub"));
  EXPECT_EQ(r.error().chain().size(), 2u);
}

TEST(WritePrivate, ReadOnlyDirectoryRefusesTheTemporaryFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions; the end-to-end tests cover it with an unprivileged user";
  ScratchDir dir;
  std::filesystem::create_directory(dir / "ro");
  chmod((dir / "ro").c_str(), 0555);
  auto r = write_private(dir / "ro/host.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to create " + (dir / "ro/host.") + std::to_string(getpid()) + ".tmp");
}

}  // namespace
}  // namespace quorvels
