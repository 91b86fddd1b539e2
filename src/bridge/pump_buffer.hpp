// The buffer of one direction of the byte pump: small while the connection
// is quiet, large while it carries a bulk transfer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorvels {

// A read that fills the small buffer switches to the large one, so a bulk
// transfer moves 256 KiB per read and write (fewer wake-ups, and the overlay
// packs full packets); a read that leaves the large one part-empty drops it
// again, so an idle connection holds only the small one.
class PumpBuffer {
 public:
  static constexpr size_t SMALL = 4096;
  static constexpr size_t LARGE = 256 * 1024;

  // Where the next read goes.
  std::span<uint8_t> next() {
    if (large_) return {large_.get(), LARGE};
    return small_;
  }

  // Records that the last read returned `n` bytes.
  void filled(size_t n) {
    if (!large_ && n == SMALL) {
      large_ = std::make_unique_for_overwrite<uint8_t[]>(LARGE);
    } else if (large_ && n < LARGE) {
      large_.reset();
    }
  }

 private:
  std::array<uint8_t, SMALL> small_;
  std::unique_ptr<uint8_t[]> large_;
};

}  // namespace quorvels
