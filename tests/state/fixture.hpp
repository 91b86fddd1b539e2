// A scratch directory and file helpers for state tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvels::testing {

class ScratchDir {
 public:
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
  ScratchDir() {
    char tmpl[] = "/tmp/quorvels-state-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    // The error_code overloads keep cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates an existing file but leaves its mode alone.
inline void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Masks off the file type, leaving the permission and special bits.
  return st.st_mode & 07777;
}

}  // namespace quorvels::testing
