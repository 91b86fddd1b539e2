// A FIFO of bytes kept in fixed-size blocks that never move.
//
// Stream data lives here from the moment the application hands it over until
// the peer acknowledges it (send side), or from the moment QUIC delivers it
// until the application reads it (receive side). ngtcp2 keeps pointers into
// unacknowledged send data, so appending must never relocate stored bytes:
// blocks are allocated once and freed only when wholly consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace quorvels::overlay {

class ByteQueue {
 public:
  static constexpr size_t BLOCK_SIZE = 32 * 1024;

  ByteQueue() = default;
  ByteQueue(ByteQueue&&) = default;
  ByteQueue& operator=(ByteQueue&&) = default;
  ~ByteQueue();

  // Appends a copy of `data` at the tail.
  void append(std::span<const uint8_t> data);
  // Copies up to out.size() bytes from the head into `out` and consumes them.
  size_t read(std::span<uint8_t> out);
  // Drops up to `n` bytes from the head; returns how many were dropped.
  size_t consume(size_t n);
  // Contiguous pieces of stored bytes starting `skip` bytes after the head;
  // fills at most out.size() pieces and returns how many. Pointers stay
  // valid until those bytes are consumed.
  size_t pieces(size_t skip, std::span<std::span<const uint8_t>> out) const;

  // Bytes stored.
  size_t size() const { return static_cast<size_t>(tail_ - head_); }
  bool empty() const { return head_ == tail_; }
  // Absolute count of bytes ever consumed / ever appended.
  uint64_t head() const { return head_; }
  uint64_t tail() const { return tail_; }

 private:
  // Blocks come from and go back to a small process-wide cache: a busy
  // stream cycles through its buffer many times a second.
  struct BlockFree {
    void operator()(uint8_t* p) const noexcept;
  };
  using Block = std::unique_ptr<uint8_t[], BlockFree>;
  static Block new_block();
  std::deque<Block> blocks_;
  uint64_t base_ = 0;  // absolute offset of blocks_.front()[0]
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
};

}  // namespace quorvels::overlay
