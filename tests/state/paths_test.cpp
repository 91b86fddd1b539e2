/*
 * Checks where state files are kept and how they are replaced, on real files in scratch
 * directories. write_private resolves a link in the last component, creates missing parent
 * directories, writes a temporary file beside the real target and renames it into place. The tests
 * look at what is left after success and after a failure at each of these steps: contents, modes,
 * links and temporary files. Environment, working directory and umask belong to the whole process,
 * so tests that change them do so for a limited stretch.
 */
#include "state/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.hpp"
#include "state/state_lock.hpp"
#include "support/scoped_env.hpp"

namespace quorvels {
namespace {

using test_support::ScopedEnv;
using testing::ScratchDir;
using testing::slurp;
using testing::spit;

TEST(RemoteRoot, DataDirThenHomeThenPasswordDatabase) {
  {
    ScopedEnv data("DATA_DIR", "/var/lib/app");
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(*remote_root(), "/var/lib/app/remote");
    EXPECT_EQ(*default_host_state_path(), "/var/lib/app/remote/host.json");
  }
  {
    // The trailing slash must not lead to a double one in the result.
    ScopedEnv data("DATA_DIR", "/srv/x/");
    EXPECT_EQ(*remote_root(), "/srv/x/remote");
  }
  {
    // An empty DATA_DIR counts as not set, so HOME decides. Otherwise the root would become
    // "/remote" or a path relative to the working directory.
    ScopedEnv data("DATA_DIR", "");
    ScopedEnv home("HOME", "/home/user");
    EXPECT_EQ(*remote_root(), "/home/user/.merrowind/orvane/remote");
    EXPECT_EQ(*default_host_state_path(), "/home/user/.merrowind/orvane/remote/host.json");
    EndpointId id;
    id.bytes.fill(0xab);
    EXPECT_EQ(*default_client_state_path(id), "/home/user/.merrowind/orvane/remote/clients/" + id.to_text() + ".json");
    // Two characters for each of the 32 id bytes.
    EXPECT_EQ(id.to_text().size(), 64u);
  }
  {
    ScopedEnv data("DATA_DIR", std::nullopt);
    ScopedEnv home("HOME", "");
    // The password database knows the user running the tests.
    auto root = remote_root();
    ASSERT_TRUE(root.ok());
    // The home directory depends on who runs the tests, so only the fixed end of the path can be
    // compared.
    EXPECT_TRUE(root->ends_with("/.merrowind/orvane/remote")) << *root;
  }
  {
    // A relative directory is kept as given and not made absolute, so what it refers to depends on
    // the working directory.
    ScopedEnv data("DATA_DIR", "relative/dir");
    EXPECT_EQ(*remote_root(), "relative/dir/remote");
  }
}

TEST(TemporaryPath, ReplacesTheExtensionWithPidAndTmp) {
  struct Case {
    const char* path;
    const char* tmp;
  };
  // Only the last extension of the last component is replaced: "a.b.json" keeps "a.b", and the dot
  // in "/x.d" does not count. A leading dot belongs to the name, so ".hidden" has no extension and
  // just gets the suffix. A name ending in a dot loses that dot.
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
  // A common mask, under which a file created with 0666 would come out as 0644. The 0600 below
  // therefore has to come from write_private itself.
  mode_t old = umask(022);
  std::string target = dir / "deep/chain/of/dirs/file.json";
  ASSERT_TRUE(write_private(target, "abc").ok());
  EXPECT_EQ(slurp(target), "abc\n");
  EXPECT_EQ(testing::mode_of(target), 0600u);
  EXPECT_EQ(testing::mode_of(dir / "deep/chain"), 0700u);

  // Replacing a file of mode 0644 leaves 0600.
  std::string loose = dir / "loose.json";
  spit(loose, "old");
  // chmod ignores the umask, so the old file surely has the looser mode before it is replaced.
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
  // Goes back before the first assertion, so that a failure cannot leave later tests running in
  // the scratch directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(slurp(dir / "bare.json"), "{}\n");
}

// A host killed inside write_private leaves its temporary file; when the next
// host has the same process id (pid 1 in a container), that file is its own.
TEST(WritePrivate, LeftoverTemporaryFileOfTheSameProcessIdIsRemoved) {
  enum class Leftover { file, link_to_another_file, dangling_link };
  for (Leftover kind : {Leftover::file, Leftover::link_to_another_file, Leftover::dangling_link}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ScratchDir dir;
    const std::string target = dir / "host.json";
    // The same path write_private will pick, since both use this process's id; that is how the
    // leftover gets in its way.
    const std::string tmp = temporary_path(target, getpid());
    spit(target, "previous");
    spit(dir / "elsewhere", "untouched");
    if (kind == Leftover::file) {
      // Both the contents and the mode are wrong for the new file. Writing into this leftover as
      // it stands would keep its mode of 0644.
      spit(tmp, "half a state fi");
      chmod(tmp.c_str(), 0644);
    } else {
      std::filesystem::create_symlink(kind == Leftover::dangling_link ? dir / "gone" : dir / "elsewhere", tmp);
    }
    auto r = write_private(target, "new");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(slurp(target), "new\n");
    EXPECT_EQ(testing::mode_of(target), 0600u);
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    // symlink_status looks at the link itself. A plain exists() follows links and would report a
    // dangling one as absent, hiding a link that was left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
    // A link is removed, never written through.
    EXPECT_EQ(slurp(dir / "elsewhere"), "untouched");
    // Opening the dangling link for writing with creation allowed would have made this file.
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  }

  // What cannot be removed still stops the write, and the target is kept.
  ScratchDir dir;
  const std::string target = dir / "host.json";
  const std::string tmp = temporary_path(target, getpid());
  spit(target, "previous");
  // A directory with something in it cannot be removed by a plain unlink or rmdir, so the
  // temporary name stays taken.
  std::filesystem::create_directories(tmp + "/inside");
  auto r = write_private(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to create " + tmp);
  // Two entries: the message checked above and the cause beneath it.
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(slurp(target), "previous");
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
  // A file cannot be renamed onto a directory. By then the new contents are completely written,
  // and they stay under the temporary name.
  EXPECT_EQ(slurp(tmp), "x\n");
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

// Sets the process's file-creation mask for one scope.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the previous one in a single call; there is no call that
  // only reads it.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // A copy would put the old mask back a second time, at the end of its own scope.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// With a mask of 000 a state directory of mode 0777 would let any local user
// swap host.json for a file of their own.
TEST(CreateParentDirectories, NewDirectoriesAreOwnerOnlyWhateverTheMask) {
  // Each mask bends mkdir differently. Under 0000 a mode of 0777 would stay open to all, under
  // 0022 it would become 0755, and 0277 turns even 0700 into 0500, in which an unprivileged user
  // cannot create the next directory. The result must be 0700 each time.
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    ScratchDir dir;
    std::filesystem::create_directory(dir / "kept");
    // Made before the mask changes and set by chmod, so its 0755 does not depend on the mask under
    // test.
    chmod((dir / "kept").c_str(), 0755);
    // Declared after the scratch directory and so destroyed first: the old mask is back before the
    // directory goes away.
    ScopedUmask scoped(mask);
    // Both ways in which state directories come to be: writing a state file,
    // and locking one before it exists.
    ASSERT_TRUE(write_private(dir / "kept/remote/clients/c.json", "x").ok());
    ASSERT_TRUE(lock_state_file(dir / "kept/locked/host.json").ok());
    EXPECT_EQ(slurp(dir / "kept/remote/clients/c.json"), "x\n");
    for (const char* created : {"kept/remote", "kept/remote/clients", "kept/locked"}) {
      const unsigned mode = testing::mode_of(dir / created);
      EXPECT_EQ(mode, 0700u) << created << ": " << std::oct << mode;
    }
    // A directory that was already there keeps its mode.
    EXPECT_EQ(testing::mode_of(dir / "kept"), 0755u);
  }
}

TEST(WritePrivate, UncreatableParentNamesTheParent) {
  ScratchDir dir;
  spit(dir / "plainfile", "");
  // The parent cannot be created because "plainfile" is a regular file. The error has to name the
  // directory that was wanted, not the state file.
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
  // The path in the message is the temporary one, because that is the first file created in the
  // directory; the target itself is not touched yet.
  EXPECT_EQ(r.error().message(), "failed to create " + (dir / "ro/host.") + std::to_string(getpid()) + ".tmp");
}

}  // namespace
}  // namespace quorvels

namespace quorvels {
namespace {

using testing::ScratchDir;
using testing::slurp;
using testing::spit;

TEST(ResolveFinalLink, FollowsTheLastComponentOnly) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked-dir");
  spit(dir / "real/file", "x");
  // The link's text is relative to the directory the link is in, not to the working directory, so
  // it has to resolve to "real/file" under the scratch directory.
  std::filesystem::create_symlink("real/file", dir / "relative");
  std::filesystem::create_symlink(dir / "relative", dir / "chain");
  std::filesystem::create_symlink("missing", dir / "dangling");
  struct Case {
    std::string path;
    std::string resolved;
  };
  // Paths that are absent, or that go on below a regular file, come back unchanged and without an
  // error. "chain" takes two steps, through "relative" to the file, and a dangling link yields the
  // path it names, so that a file can be created there.
  const Case cases[] = {
      {dir / "real/file", dir / "real/file"},
      {dir / "absent", dir / "absent"},
      {dir / "absent/below", dir / "absent/below"},
      {dir / "real/file/below", dir / "real/file/below"},
      // A linked directory above the name is left as it is.
      {dir / "linked-dir/file", dir / "linked-dir/file"},
      {dir / "relative", dir / "real/file"},
      {dir / "chain", dir / "real/file"},
      {dir / "dangling", dir / "missing"},
  };
  for (const auto& c : cases) {
    auto r = resolve_final_link(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
    EXPECT_EQ(*r, c.resolved) << c.path;
  }
  // A link may be created before its target exists, which is what allows the two to point at each
  // other. Following them never ends, so the resolver must give up; 40 is the Linux number for
  // this error.
  std::filesystem::create_symlink(dir / "loop-b", dir / "loop-a");
  std::filesystem::create_symlink(dir / "loop-a", dir / "loop-b");
  auto loop = resolve_final_link(dir / "loop-a");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(), "Too many levels of symbolic links (os error 40)");
}

TEST(WritePrivate, ThroughALinkReplacesTheTargetAndKeepsTheLink) {
  struct Case {
    const char* what;
    std::string link_to;  // as written into the link, relative to the scratch directory's "links"
  };
  const Case cases[] = {{"relative", "../real/host.json"}, {"absolute", ""}, {"to a missing target", "../real/new.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directories(dir / "links");
    // An empty link_to stands for the absolute case, where the link holds the full path of the
    // target. For the relative rows this path keeps its "links/.." part, which the system resolves
    // to the same file under "real".
    const std::string target = c.link_to.empty() ? dir / "real/host.json" : dir / ("links/" + c.link_to);
    // new.json is left out on purpose: writing through a link whose target is missing has to
    // create that target.
    if (!c.link_to.ends_with("new.json")) spit(target, "old");
    std::filesystem::create_symlink(c.link_to.empty() ? target : c.link_to, dir / "links/host.json");
    ASSERT_TRUE(write_private(dir / "links/host.json", "new").ok());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "links/host.json"));
    EXPECT_EQ(slurp(target), "new\n");
    EXPECT_EQ(testing::mode_of(target), 0600u);
    // The temporary file was written beside the target and renamed away.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "links"), {}), 1);
    // A default-constructed directory iterator marks the end, so this counts entries. One entry
    // means only the target is there; a forgotten temporary file would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"), {}), 1);
  }
}

}  // namespace
}  // namespace quorvels
