#include "state/state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "state/paths.hpp"

namespace quorvels {

StateLock::StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string lock_path(std::string_view target) { return std::string(target) + ".lock"; }

namespace {

// Takes the exclusive lock on `fd` without waiting; closes `fd` on failure.
Result<StateLock> take(int fd, const std::string& path, const std::string& locked) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error("another process is using " + display_lossy(path));
    return Error::from_errno(err).context("failed to lock " + display_lossy(locked));
  }
  return StateLock(fd);
}

}  // namespace

Result<StateLock> lock_state_file(const std::string& path) {
  auto resolved = resolve_final_link(path);
  if (!resolved) return std::move(resolved).error().context("failed to read " + display_lossy(path));
  const std::string target = std::move(*resolved);
  if (target != path) {
    // A link whose target is missing is not followed into being: reading
    // the state reports it, and nothing is created on its way.
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) return StateLock();
  } else {
    QR_TRY_STATUS(create_parent_directories(target));
  }
  const std::string lock = lock_path(target);
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) return take(fd, path, lock);
  const int err = errno;
  if (err != EACCES && err != EPERM && err != EROFS) {
    return Error::from_errno(err).context("failed to create " + display_lossy(lock));
  }
  // A directory that takes no new file: nothing there is ever replaced, so
  // the state file itself keeps its identity and can carry the lock. Opened
  // without waiting, as a FIFO there would wait for a writer; reading the
  // state then refuses anything but a regular file.
  fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return take(fd, path, target);
  return StateLock();
}

}  // namespace quorvels
