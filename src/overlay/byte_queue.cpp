#include "overlay/byte_queue.hpp"

#include <algorithm>
#include <cstring>

namespace quorvels::overlay {

void ByteQueue::append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    uint64_t capacity_end = base_ + blocks_.size() * BLOCK_SIZE;
    if (tail_ == capacity_end) {
      if (blocks_.empty()) base_ = tail_;
      blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(BLOCK_SIZE));
      capacity_end += BLOCK_SIZE;
    }
    size_t in_block = static_cast<size_t>((tail_ - base_) % BLOCK_SIZE);
    size_t block = static_cast<size_t>((tail_ - base_) / BLOCK_SIZE);
    size_t n = std::min(data.size(), BLOCK_SIZE - in_block);
    std::memcpy(blocks_[block].get() + in_block, data.data(), n);
    tail_ += n;
    data = data.subspan(n);
  }
}

size_t ByteQueue::consume(size_t n) {
  n = std::min(n, size());
  head_ += n;
  while (!blocks_.empty() && base_ + BLOCK_SIZE <= head_) {
    blocks_.pop_front();
    base_ += BLOCK_SIZE;
  }
  if (blocks_.empty()) base_ = head_;
  return n;
}

size_t ByteQueue::read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && head_ < tail_) {
    size_t in_block = static_cast<size_t>((head_ - base_) % BLOCK_SIZE);
    size_t block = static_cast<size_t>((head_ - base_) / BLOCK_SIZE);
    size_t n = std::min({out.size() - done, BLOCK_SIZE - in_block, static_cast<size_t>(tail_ - head_)});
    std::memcpy(out.data() + done, blocks_[block].get() + in_block, n);
    done += n;
    consume(n);
  }
  return done;
}

size_t ByteQueue::pieces(size_t skip, std::span<std::span<const uint8_t>> out) const {
  size_t count = 0;
  uint64_t at = head_ + skip;
  while (count < out.size() && at < tail_) {
    size_t in_block = static_cast<size_t>((at - base_) % BLOCK_SIZE);
    size_t block = static_cast<size_t>((at - base_) / BLOCK_SIZE);
    size_t n = std::min(BLOCK_SIZE - in_block, static_cast<size_t>(tail_ - at));
    out[count++] = std::span<const uint8_t>(blocks_[block].get() + in_block, n);
    at += n;
  }
  return count;
}

}  // namespace quorvels::overlay
