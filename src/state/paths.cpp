#include "state/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace quorvels {

namespace {

std::optional<std::string> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The home directory field of the password entry for the real user id. One
// look-up with the system's suggested buffer size (512 bytes without a
// suggestion); an entry that does not fit counts as missing.
std::optional<std::string> password_home() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 512;
  std::vector<char> buf(size);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::string join_path(std::string_view base, std::string_view component) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
  return out;
}

Result<std::string> remote_root() {
  if (auto data = non_empty_env("DATA_DIR")) return join_path(*data, "remote");
  auto home = non_empty_env("HOME");
  if (!home) home = password_home();
  if (!home) return Error("home directory is unavailable");
  return join_path(join_path(join_path(*home, ".merrowind"), "orvane"), "remote");
}

Result<std::string> default_host_state_path() {
  QR_TRY(std::string root, remote_root());
  return join_path(root, "host.json");
}

Result<std::string> default_client_state_path(const EndpointId& host) {
  QR_TRY(std::string root, remote_root());
  return join_path(join_path(root, "clients"), host.to_text() + ".json");
}

std::string temporary_path(std::string_view path, long pid) {
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(name_start);
  size_t dot = name.rfind('.');
  std::string suffix = std::to_string(pid) + ".tmp";
  // A dot that starts the name (".profile") does not begin an extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(path) + "." + suffix;
  return std::string(path.substr(0, name_start + dot + 1)) + suffix;
}

namespace {

// The parent of `path`: everything before its final component.
std::string parent_of(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Closes the descriptor when the write ends, whichever way.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The longest chain of links followed, as the kernel's own limit for a path.
constexpr int MAX_LINKS = 40;

}  // namespace

Result<std::string> resolve_final_link(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops <= MAX_LINKS; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // Nothing (or nothing visible) at this name: it is the target itself.
      // So is a name in a directory we may not enter, as long as no link led
      // there: nothing can be created at it either, and the write says so.
      if (errno == ENOENT || errno == ENOTDIR || (errno == EACCES && hops == 0)) return current;
      return Error::from_errno(errno).context("failed to inspect " + display_lossy(current));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return Error::from_errno(errno).context("failed to read the link " + display_lossy(current));
    std::string next(buf.data(), static_cast<size_t>(n));
    // A link that grew between lstat and readlink is read again.
    if (static_cast<size_t>(n) == buf.size()) continue;
    if (!next.starts_with('/')) {
      const std::string dir = parent_of(current);
      if (!dir.empty()) next = join_path(dir, next);
    }
    current = std::move(next);
  }
  return Error::from_errno(ELOOP);
}

namespace {

// Makes `dir` owner-only, whatever the mask took away: the directories that
// hold state are private, so that no other user can rename or replace the
// files in them. Changed through a descriptor opened without following a
// link, so that a link put in the new directory's place is never followed;
// only a mask that took the owner's own read bit leaves the name to go by.
Status make_owner_only(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES && ::chmod(dir.c_str(), 0700) == 0) return {};
    return Error::from_errno(errno);
  }
  FdCloser closer{fd};
  if (::fchmod(fd, 0700) != 0) return Error::from_errno(errno);
  return {};
}

}  // namespace

Status create_parent_directories(const std::string& file) {
  const std::string parent = parent_of(file);
  if (parent.empty()) return {};
  const auto failed = [&parent](Error e) { return std::move(e).context("failed to create " + display_lossy(parent)); };
  // The missing directories, from `parent` up to the first one that exists.
  std::vector<std::string> missing;
  for (std::string dir = parent;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return failed(Error::from_errno(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return failed(Error::from_errno(errno));
    missing.push_back(dir);
    std::string up = parent_of(dir);
    if (up.empty() || up == dir) break;
    dir = std::move(up);
  }
  for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
    if (::mkdir(dir->c_str(), 0700) != 0) {
      // Made meanwhile by another process (or a "." or ".." step): not
      // created here, so its mode is left alone.
      if (errno == EEXIST) continue;
      return failed(Error::from_errno(errno));
    }
    if (Status st = make_owner_only(*dir); !st) return failed(std::move(st).error());
  }
  return {};
}

Status write_private(const std::string& link_or_file, std::string_view contents) {
  auto resolved = resolve_final_link(link_or_file);
  if (!resolved) return std::move(resolved).error().context("failed to replace " + display_lossy(link_or_file));
  const std::string path = std::move(*resolved);
  QR_TRY_STATUS(create_parent_directories(path));
  const std::string tmp = temporary_path(path, static_cast<long>(getpid()));
  const auto create = [&tmp] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); };
  int fd = create();
  if (fd < 0 && errno == EEXIST) {
    // The caller holds the state file's lock (lock_state_file), so a file
    // under this process's own temporary name is no other writer's: it was
    // left by an earlier process with the same id that ended mid-write (in a
    // container the host is pid 1 at every start). It is removed, not
    // written through, and the new one is still created exclusively.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      return Error::from_errno(errno).context("failed to create " + display_lossy(tmp));
    }
    fd = create();
  }
  if (fd < 0) return Error::from_errno(errno).context("failed to create " + display_lossy(tmp));
  FdCloser closer{fd};
  // A temporary file that could not be filled or flushed (a full disk) is
  // removed again: left behind, its name would refuse every later write of
  // this process, even once the disk has room.
  auto discard = [&tmp](Error e) {
    ::unlink(tmp.c_str());
    return e;
  };
  if (Status st = write_all(fd, contents); !st) return discard(std::move(st).error());
  if (Status st = write_all(fd, "\n"); !st) return discard(std::move(st).error());
  if (::fsync(fd) != 0) return discard(Error::from_errno(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::from_errno(errno).context("failed to replace " + display_lossy(path));
  }
  return {};
}

}  // namespace quorvels
