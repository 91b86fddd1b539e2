// Reading frames off a link while holding as little memory as possible, and
// the relay-wide bound on what all links hold.
//
// Frames that arrive whole in one read are handed on straight from the read
// buffer. Only a frame cut by the end of a read is copied aside, into a
// buffer that grows with the bytes that have actually come (to at most twice
// those, never to what the header announces before they come) and is freed
// the moment the frame is complete. Every byte of such buffers is taken from one BufferBudget shared
// by all links: a link whose frame would need more than the budget has left
// is the one refused, the others keep what they hold. Buffers larger than an
// ordinary packet's frame may use only seven eighths of the budget, so that
// clients holding large frames open cannot starve the small ones that nearly
// all traffic is made of.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "relay/metrics.hpp"
#include "relayproto/protocol.hpp"

namespace quorvels::relay {

// Bytes held for frames still arriving, all links together, against a
// bound. Counts in the relay's metrics (buffered bytes and the bound).
// Thread-safe.
class BufferBudget {
 public:
  // Buffers up to this size may use the whole budget: an ordinary packet's
  // frame (some 1500 bytes) fits with room to spare.
  static constexpr size_t SMALL_BUFFER = 4096;

  BufferBudget(Metrics& metrics, uint64_t limit) : used_(metrics.buffered_bytes), limit_(metrics.buffer_budget_bytes) {
    set_limit(limit);
  }

  // Set before any link runs.
  void set_limit(uint64_t limit) { limit_.store(static_cast<int64_t>(limit), std::memory_order_relaxed); }

  // Takes `bytes` for a buffer of `buffer_size`; false, and nothing taken,
  // when that would go past the bound (for a large buffer, seven eighths of
  // it).
  bool take(size_t bytes, size_t buffer_size) {
    const auto want = static_cast<int64_t>(bytes);
    int64_t limit = limit_.load(std::memory_order_relaxed);
    if (buffer_size > SMALL_BUFFER) limit -= limit / 8;
    int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (want > limit - used) return false;
    } while (!used_.compare_exchange_weak(used, used + want, std::memory_order_relaxed));
    return true;
  }
  void give_back(size_t bytes) { used_.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed); }

  uint64_t limit() const { return static_cast<uint64_t>(limit_.load(std::memory_order_relaxed)); }
  uint64_t used() const { return static_cast<uint64_t>(used_.load(std::memory_order_relaxed)); }

 private:
  // The metrics' gauges themselves, so that /metrics shows them as they are.
  std::atomic<int64_t>& used_;
  std::atomic<int64_t>& limit_;
};

// Splits one link's byte stream into frames. Not thread-safe: the link's
// reader owns it.
class FrameAssembler {
 public:
  explicit FrameAssembler(BufferBudget& budget) : budget_(budget) {}
  ~FrameAssembler() { release(); }
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;

  // Feeds `bytes`, read at steady-clock `now_ms`; calls `on_frame(uint8_t
  // type, std::span<const uint8_t> payload)` for each complete frame, the
  // view valid only during the call. `on_frame` returns a Status; a failure
  // stops feeding and is returned. An oversize length fails as soon as its
  // header is complete, and so does a frame that the budget has no room
  // for (then `over_budget()` is true). After a failure the assembler
  // holds nothing and must not be fed again.
  template <class F>
  Status feed(std::span<const uint8_t> bytes, int64_t now_ms, F&& on_frame);

  // True when no part of a frame is held.
  bool idle() const { return header_size_ == 0; }
  // When the first byte of the frame in progress came; 0 when idle.
  int64_t frame_started_ms() const { return idle() ? 0 : started_ms_; }
  // The last failure was the budget's.
  bool over_budget() const { return over_budget_; }

  // Drops the frame in progress and gives its memory back.
  void release();

 private:
  // Makes room for `size` payload bytes, keeping those held; false when the
  // budget cannot give it.
  bool reserve(size_t size);
  Status refuse_for_budget();
  static Result<uint32_t> payload_length(const uint8_t* header);

  BufferBudget& budget_;
  // The frame in progress: its header so far, then its payload so far.
  uint8_t header_[relayproto::FRAME_HEADER_SIZE] = {};
  size_t header_size_ = 0;
  uint32_t payload_size_ = 0;  // announced; valid once the header is whole
  size_t have_ = 0;            // payload bytes held
  std::unique_ptr<uint8_t[]> payload_;
  size_t capacity_ = 0;
  int64_t started_ms_ = 0;
  bool over_budget_ = false;
};

template <class F>
Status FrameAssembler::feed(std::span<const uint8_t> bytes, int64_t now_ms, F&& on_frame) {
  using relayproto::FRAME_HEADER_SIZE;
  size_t pos = 0;
  const size_t n = bytes.size();
  if (header_size_ > 0) {
    if (header_size_ < FRAME_HEADER_SIZE) {
      size_t take = std::min(FRAME_HEADER_SIZE - header_size_, n);
      std::memcpy(header_ + header_size_, bytes.data(), take);
      header_size_ += take;
      pos = take;
      if (header_size_ < FRAME_HEADER_SIZE) return {};
      auto len = payload_length(header_);
      if (!len.ok()) {
        release();
        return std::move(len).error();
      }
      payload_size_ = *len;
    }
    const size_t take = std::min<size_t>(payload_size_ - have_, n - pos);
    const uint8_t type = header_[0];
    if (have_ == 0 && take == payload_size_) {
      // The whole payload came in this read: no copy.
      header_size_ = 0;
      QR_TRY_STATUS(on_frame(type, bytes.subspan(pos, take)));
    } else {
      if (take > 0) {
        if (!reserve(have_ + take)) return refuse_for_budget();
        std::memcpy(payload_.get() + have_, bytes.data() + pos, take);
        have_ += take;
      }
      if (have_ < payload_size_) return {};
      Status s = on_frame(type, std::span<const uint8_t>(payload_.get(), payload_size_));
      release();
      QR_TRY_STATUS(std::move(s));
    }
    pos += take;
  }
  while (n - pos >= FRAME_HEADER_SIZE) {
    QR_TRY(uint32_t len, payload_length(bytes.data() + pos));
    if (n - pos - FRAME_HEADER_SIZE < len) break;
    QR_TRY_STATUS(on_frame(bytes[pos], bytes.subspan(pos + FRAME_HEADER_SIZE, len)));
    pos += FRAME_HEADER_SIZE + len;
  }
  if (pos == n) return {};
  // A frame starts here and goes on past this read.
  started_ms_ = now_ms;
  header_size_ = std::min(FRAME_HEADER_SIZE, n - pos);
  std::memcpy(header_, bytes.data() + pos, header_size_);
  pos += header_size_;
  if (header_size_ < FRAME_HEADER_SIZE) return {};
  payload_size_ = get_u32(header_ + 1);  // checked by the loop above
  const size_t rest = n - pos;
  if (rest == 0) return {};
  if (!reserve(rest)) return refuse_for_budget();
  std::memcpy(payload_.get(), bytes.data() + pos, rest);
  have_ = rest;
  return {};
}

}  // namespace quorvels::relay
