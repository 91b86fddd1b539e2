#include "overlay/quic/byte_queue.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QR_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QR_POISON(p, n) ((void)(p), (void)(n))
#define QR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quorvels::overlay {

namespace {

// Spare blocks kept for reuse, at most 8 MiB worth.
constexpr size_t MAX_SPARE_BLOCKS = 256;

struct BlockCache {
  std::mutex mutex;
  std::vector<void*> spare;
};

BlockCache& cache() {
  static BlockCache* c = [] {
    auto* made = new BlockCache();  // never destroyed: blocks may be freed at exit
    made->spare.reserve(MAX_SPARE_BLOCKS);
    return made;
  }();
  return *c;
}

}  // namespace

ByteQueue::BlockRef ByteQueue::new_block() {
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (!c.spare.empty()) {
      auto* mem = static_cast<BlockMem*>(c.spare.back());
      c.spare.pop_back();
      QR_UNPOISON(mem->bytes, BLOCK_SIZE);
      mem->refs.store(1, std::memory_order_relaxed);
      return BlockRef(mem);
    }
  }
  return BlockRef(new BlockMem);
}

void ByteQueue::give_back(BlockMem* mem) noexcept {
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (c.spare.size() < MAX_SPARE_BLOCKS) {
      // A spare block's bytes are off limits, so that the address sanitizer
      // catches a use after the last hold went, as it would without the cache.
      QR_POISON(mem->bytes, BLOCK_SIZE);
      c.spare.push_back(mem);
      return;
    }
  }
  delete mem;
}

ByteQueue::~ByteQueue() = default;

void ByteQueue::append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (tail_ == capacity_end()) {
      if (blocks_.empty()) base_ = tail_;
      blocks_.push_back(new_block());
    }
    size_t at = in_block(tail_, base_);
    size_t n = std::min(data.size(), BLOCK_SIZE - at);
    std::memcpy(blocks_[block_of(tail_)].data() + at, data.data(), n);
    tail_ += n;
    data = data.subspan(n);
  }
}

size_t ByteQueue::consume(size_t n) {
  n = std::min(n, size());
  head_ += n;
  if (head_ == tail_ && !reserved_) {
    // An idle stream keeps no block.
    drop_blocks();
    return n;
  }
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
    size_t at = in_block(head_, base_);
    size_t n = std::min({out.size() - done, BLOCK_SIZE - at, static_cast<size_t>(tail_ - head_)});
    std::memcpy(out.data() + done, blocks_[block_of(head_)].data() + at, n);
    done += n;
    consume(n);
  }
  return done;
}

size_t ByteQueue::pieces(size_t skip, std::span<std::span<const uint8_t>> out) const {
  size_t count = 0;
  uint64_t at = head_ + skip;
  while (count < out.size() && at < tail_) {
    size_t off = in_block(at, base_);
    size_t n = std::min(BLOCK_SIZE - off, static_cast<size_t>(tail_ - at));
    out[count++] = std::span<const uint8_t>(blocks_[block_of(at)].data() + off, n);
    at += n;
  }
  return count;
}

size_t ByteQueue::take(size_t max, Taken& out) {
  out.clear();
  while (out.count_ < Taken::MAX_PIECES && out.bytes_ < max && head_ < tail_) {
    size_t off = in_block(head_, base_);
    size_t n = std::min({max - out.bytes_, BLOCK_SIZE - off, static_cast<size_t>(tail_ - head_)});
    const BlockRef& block = blocks_[block_of(head_)];
    out.pieces_[out.count_] = std::span<const uint8_t>(block.data() + off, n);
    out.holds_[out.count_] = block;
    ++out.count_;
    out.bytes_ += n;
    consume(n);
  }
  return out.bytes_;
}

size_t ByteQueue::reserve(size_t n, std::span<std::span<uint8_t>> out) {
  reserved_ = true;
  if (blocks_.empty()) base_ = tail_;
  while (capacity_end() < tail_ + n) blocks_.push_back(new_block());
  size_t count = 0;
  uint64_t at = tail_;
  const uint64_t end = tail_ + n;
  while (count < out.size() && at < end) {
    size_t off = in_block(at, base_);
    size_t len = std::min(BLOCK_SIZE - off, static_cast<size_t>(end - at));
    out[count++] = std::span<uint8_t>(blocks_[block_of(at)].data() + off, len);
    at += len;
  }
  reserved_end_ = at;
  return count;
}

void ByteQueue::commit(size_t n) {
  if (!reserved_) return;
  tail_ = std::min<uint64_t>(tail_ + n, reserved_end_);
  reserved_ = false;
  if (empty()) {
    drop_blocks();
    return;
  }
  while (capacity_end() - BLOCK_SIZE >= tail_) blocks_.pop_back();
}

}  // namespace quorvels::overlay
