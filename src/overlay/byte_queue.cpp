#include "overlay/byte_queue.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace quorvels::overlay {

namespace {

// Spare blocks kept for reuse, at most 8 MiB worth.
constexpr size_t MAX_SPARE_BLOCKS = 256;

struct BlockCache {
  std::mutex mutex;
  std::vector<uint8_t*> spare;
};

BlockCache& cache() {
  static BlockCache* c = [] {
    auto* made = new BlockCache();  // never destroyed: blocks may be freed at exit
    // Full capacity up front means push_back in give_back() does not allocate, and so cannot throw
    // out of a noexcept function.
    made->spare.reserve(MAX_SPARE_BLOCKS);
    return made;
  }();
  return *c;
}

}  // namespace

ByteQueue::Block ByteQueue::new_block() {
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (!c.spare.empty()) {
      uint8_t* p = c.spare.back();
      c.spare.pop_back();
      return Block(p);
    }
  }
  return Block(new uint8_t[BLOCK_SIZE]);
}

void ByteQueue::BlockFree::operator()(uint8_t* p) const noexcept {
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (c.spare.size() < MAX_SPARE_BLOCKS) {
      c.spare.push_back(p);
      return;
    }
  }
  delete[] p;
}

ByteQueue::~ByteQueue() = default;

void ByteQueue::append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    uint64_t capacity_end = base_ + blocks_.size() * BLOCK_SIZE;
    if (tail_ == capacity_end) {
      if (blocks_.empty()) base_ = tail_;
      blocks_.push_back(new_block());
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
