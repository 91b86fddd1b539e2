// Reads a byte string from the front: each read takes what it asks for, or,
// past the end, nothing and says so. Callers give their own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace quorvels {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  // Bytes not read yet, and bytes read so far.
  size_t left() const { return rest_.size(); }
  size_t pos() const { return pos_; }
  bool empty() const { return rest_.empty(); }
  // What is left, not taken.
  std::span<const uint8_t> rest() const { return rest_; }

  // The next `n` bytes; nothing (and nothing taken) when fewer are left.
  std::optional<std::span<const uint8_t>> take(size_t n) {
    if (rest_.size() < n) return std::nullopt;
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    pos_ += n;
    return out;
  }
  // The next `n` bytes copied to `out`; false when fewer are left.
  bool copy(uint8_t* out, size_t n) {
    auto bytes = take(n);
    if (!bytes) return false;
    if (n > 0) std::memcpy(out, bytes->data(), n);
    return true;
  }
  std::optional<uint8_t> u8() {
    auto b = take(1);
    if (!b) return std::nullopt;
    return (*b)[0];
  }

 private:
  std::span<const uint8_t> rest_;
  size_t pos_ = 0;
};

}  // namespace quorvels
