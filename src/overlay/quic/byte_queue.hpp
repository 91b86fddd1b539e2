// A FIFO of bytes kept in fixed-size blocks that never move.
//
// Stream data lives here from the moment the application hands it over until
// the peer acknowledges it (send side), or from the moment QUIC delivers it
// until the application reads it (receive side). ngtcp2 keeps pointers into
// unacknowledged send data, so appending must never relocate stored bytes:
// blocks are allocated once and freed only when wholly consumed and no
// longer held.
//
// Two ways avoid a copy on the data path. A writer that reads its bytes from
// elsewhere (a socket) reserves space after the tail, reads into it and
// commits what it read. A reader that passes the bytes on (to a socket) takes
// them: it gets pieces of the blocks and a hold on each block, so the bytes
// stay valid after they leave the queue, even if the queue is cleared.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>

namespace quorvels::overlay {

class ByteQueue {
 public:
  static constexpr size_t BLOCK_SIZE = 32 * 1024;

 private:
  // The count follows the bytes, so that the bytes keep the allocation's
  // alignment.
  struct BlockMem {
    uint8_t bytes[BLOCK_SIZE];
    std::atomic<uint32_t> refs{1};
  };

 public:
  // A counted hold on one block; the last one gives the block back.
  class BlockRef {
   public:
    BlockRef() = default;
    BlockRef(const BlockRef& o) noexcept : mem_(o.mem_) {
      if (mem_) mem_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    BlockRef(BlockRef&& o) noexcept : mem_(o.mem_) { o.mem_ = nullptr; }
    BlockRef& operator=(BlockRef o) noexcept {
      std::swap(mem_, o.mem_);
      return *this;
    }
    ~BlockRef() { reset(); }
    void reset() noexcept {
      if (mem_ && mem_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) give_back(mem_);
      mem_ = nullptr;
    }
    uint8_t* data() const { return mem_->bytes; }

   private:
    friend class ByteQueue;
    explicit BlockRef(BlockMem* mem) : mem_(mem) {}
    BlockMem* mem_ = nullptr;
  };

  // Bytes taken out of a queue without a copy: pieces of its blocks, valid
  // until clear() or destruction, whatever happens to the queue meanwhile.
  class Taken {
   public:
    static constexpr size_t MAX_PIECES = 16;
    std::span<const std::span<const uint8_t>> pieces() const { return {pieces_.data(), count_}; }
    size_t size() const { return bytes_; }
    void clear() {
      for (size_t i = 0; i < count_; ++i) holds_[i].reset();
      count_ = 0;
      bytes_ = 0;
    }

   private:
    friend class ByteQueue;
    std::array<std::span<const uint8_t>, MAX_PIECES> pieces_;
    std::array<BlockRef, MAX_PIECES> holds_;
    size_t count_ = 0;
    size_t bytes_ = 0;
  };

  ByteQueue() = default;
  ByteQueue(ByteQueue&&) = default;
  ByteQueue& operator=(ByteQueue&&) = default;
  ~ByteQueue();

  // Appends a copy of `data` at the tail.
  void append(std::span<const uint8_t> data);
  // Copies up to out.size() bytes from the head into `out` and consumes them.
  size_t read(std::span<uint8_t> out);
  // Drops up to `n` bytes from the head; returns how many were dropped. A
  // queue left empty gives back its blocks, unless space is reserved.
  size_t consume(size_t n);
  // Contiguous pieces of stored bytes starting `skip` bytes after the head;
  // fills at most out.size() pieces and returns how many. Pointers stay
  // valid until those bytes are consumed.
  size_t pieces(size_t skip, std::span<std::span<const uint8_t>> out) const;
  // Consumes up to `max` bytes from the head into `out` (cleared first), at
  // most Taken::MAX_PIECES pieces of them; returns how many.
  size_t take(size_t max, Taken& out);

  // Makes room for `n` bytes after the tail and fills `out` with writable
  // pieces of it (at most out.size(); returns how many). The space stays
  // until committed, and only the caller writes to it: readers of
  // the queue never look past the tail.
  size_t reserve(size_t n, std::span<std::span<uint8_t>> out);
  // Appends the first `n` bytes of the reserved space (at most all of it),
  // as written there, ends the reservation and gives back the blocks that
  // lie wholly after the new tail (all of them when the queue is empty).
  void commit(size_t n);

  // Bytes of block space the queue holds.
  size_t held() const { return blocks_.size() * BLOCK_SIZE; }
  // Bytes stored.
  size_t size() const { return static_cast<size_t>(tail_ - head_); }
  bool empty() const { return head_ == tail_; }
  // Absolute count of bytes ever consumed / ever appended.
  uint64_t head() const { return head_; }
  uint64_t tail() const { return tail_; }

 private:
  // Blocks come from and go back to a small process-wide cache: a busy
  // stream cycles through its buffer many times a second.
  static BlockRef new_block();
  static void give_back(BlockMem* mem) noexcept;
  // Absolute offset just past the last allocated block.
  uint64_t capacity_end() const { return base_ + blocks_.size() * BLOCK_SIZE; }
  // Where absolute offset `at` lives: block index and offset in it.
  size_t block_of(uint64_t at) const { return static_cast<size_t>((at - base_) / BLOCK_SIZE); }
  static size_t in_block(uint64_t at, uint64_t base) { return static_cast<size_t>((at - base) % BLOCK_SIZE); }
  // Gives back every block of a queue that stores nothing.
  void drop_blocks() {
    blocks_.clear();
    base_ = head_;
  }
  std::deque<BlockRef> blocks_;
  uint64_t base_ = 0;  // absolute offset of blocks_.front()[0]
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  // Space past the tail handed out by reserve() and not committed yet: its
  // end, or nothing.
  bool reserved_ = false;
  uint64_t reserved_end_ = 0;
};

}  // namespace quorvels::overlay
