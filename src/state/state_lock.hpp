// One process per state file: an exclusive lock held for the process's life.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorvels {

// An exclusive advisory lock (flock) on a state file, shared with no other
// open file. The kernel releases it when the process ends, however it ends.
class StateLock {
 public:
  StateLock() = default;
  // Takes over `fd`, an open file on which this process holds the lock.
  explicit StateLock(int fd) : fd_(fd) {}
  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

  // False for the hold given where nothing can be locked (see lock_state_file).
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The lock file of a state file: "<target>.lock".
std::string lock_path(std::string_view target);

// Locks the state file `path` before it is read or created, so that two
// processes never share one identity and never create two: an exclusive
// flock on the owner-only file "<target>.lock" beside the file that `path`
// stands for (resolve_final_link), created with its directories when
// missing and never removed (removing it would let a third process lock a
// new file while the second still holds the old one). Fails at once, without
// waiting, with "another process is using <path>" while another process
// holds the lock. In a directory where no file can be created the state file
// itself is locked instead, and when that does not exist either nothing is
// locked: the state file cannot be created there, and creating it reports why.
Result<StateLock> lock_state_file(const std::string& path);

}  // namespace quorvels
